// The PoE board's Power-over-Ethernet and Trigger-over-Ethernet devices reached through the device
// API, end to end on the virtual controller.
#include "NUV_Interface.h"

#include <string>

#include <gtest/gtest.h>

#include "../core/virtual_controller_fixture.h"
#include "i2c/keltsim_i2c.h"

namespace {

std::string LastError() {
    char text[2048] = {};
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// One machine for the test (the device API keeps its entities for the life of the process): a
// KELT2 with a PoE board attached, whose microcontroller has Trigger-over-Ethernet.
class OverEthernetEndToEndTest : public kelt_test::VirtualControllerTest {
protected:
    void SetUp() override {
        VirtualControllerTest::SetUp();
        i2c_.reset();
        kelt2_ = sim_.add_board(keltsim::Model::Kelt2);
        sim_.attach_poe(kelt2_, 0);
        i2c_.add_mcu(kelt2_, 0);
    }

    keltsim::I2cSim i2c_{sim_};
    int kelt2_ = 0;
};

TEST_F(OverEthernetEndToEndTest, DevicesOfThePoEBoard) {
    i2c_.set_mcu_u32(kelt2_, 0, 0x900, NUV::PowerOverEthernet::POE_ERROR_POE_CLASS);
    i2c_.set_mcu_memory(kelt2_, 0, 0x905, {NUV::PowerOverEthernet::POE_STATE_POWERED, 3});

    NUV::NUVSystem *system = nullptr;
    ASSERT_TRUE(NUV::NUVSystem::CreateInstance(&system, NUV::HWT_KELT2_POETOE, 0)) << LastError();
    NUV::PowerOverEthernet *poe = nullptr;
    ASSERT_TRUE(system->OpenDevice(poe)) << LastError();
    unsigned ports = 0;
    EXPECT_TRUE(poe->GetNumberOfPorts(ports));
    EXPECT_EQ(ports, 4u);
    NUV::PowerOverEthernet::POE_STATE state{};
    unsigned flags = 0, powerClass = 0;
    EXPECT_TRUE(poe->GetPortState(1, state, flags, powerClass)) << LastError();
    EXPECT_EQ(state, NUV::PowerOverEthernet::POE_STATE_POWERED);
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(powerClass, 3u);
    EXPECT_FALSE(poe->GetPortState(4, state, flags, powerClass));
    EXPECT_EQ(LastError(), "ModulePowerOverEthernet:GetPortState(), PortIndex out of range!");

    NUV::TriggerOverEthernet *toe = nullptr;
    ASSERT_TRUE(system->OpenDevice(toe)) << LastError();
    EXPECT_TRUE(toe->ConfigureActionCommand(2, 7, 8, 9)) << LastError();
    EXPECT_TRUE(i2c_.mcu_action_applied(kelt2_, 0, 2));
    i2c_.set_mcu_u32(kelt2_, 0, 0x414, 41);
    unsigned counter = 0;
    EXPECT_TRUE(toe->GetInternalCounter(2, counter)) << LastError();
    EXPECT_EQ(counter, 41u);

    EXPECT_TRUE(system->CloseDevice(toe)) << LastError();
    EXPECT_TRUE(system->CloseDevice(poe)) << LastError();
    EXPECT_TRUE(NUV::NUVSystem::DeleteInstance(system)) << LastError();
}

} // namespace
