// The virtual I/O units: edge selection, event routing, FIFO depth and the C interface.
#include "units/keltsim_io.h"

#include <cstdint>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "kelt_hardware_adapter.h"
#include "keltsim.h"
#include "units/keltsim_io_c.h"
#include "zol_device.h"

namespace {

class IoSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.reset();
        board_ = sim_.add_board(keltsim::Model::Kelt2);
    }
    // Event register r of the digital input unit in slot 0 of a KELT2.
    static constexpr uint32_t Reg(uint32_t r) { return 0x42000000 + (r << 20); }

    keltsim::Machine &sim_ = keltsim::Machine::local();
    keltsim::IoSim io_{sim_};
    int board_ = 0;
};

TEST_F(IoSimTest, MaskSelectsTheEdgesOfEachInput) {
    // Input 0 both edges (1/0), input 1 rising (1/1), input 2 falling (0/1), input 3 none.
    sim_.set_register(board_, Reg(2), 1, 0x00060003);
    struct Step {
        uint8_t levels;
        int events; // queued after the step
    };
    const Step steps[] = {
        {0x01, 1}, // input 0 rises
        {0x00, 2}, // input 0 falls
        {0x02, 3}, // input 1 rises
        {0x00, 3}, // input 1 falls: not selected
        {0x04, 3}, // input 2 rises: not selected
        {0x00, 4}, // input 2 falls
        {0x08, 4}, // input 3: never
        {0x00, 4},
    };
    for (const Step &s : steps) {
        io_.set_inputs(board_, 0, s.levels);
        EXPECT_EQ(io_.queued_input_events(board_, 0), s.events) << int{s.levels};
    }
    EXPECT_EQ(io_.inputs(board_, 0), 0);
}

TEST_F(IoSimTest, EventsReachOnlyTheRoutedDeviceAndTheFifoHoldsSixteen) {
    sim_.set_register(board_, Reg(2), 1, 0x00FF);
    for (int i = 0; i < 20; ++i)
        io_.set_inputs(board_, 0, static_cast<uint8_t>(i % 2));
    EXPECT_EQ(io_.queued_input_events(board_, 0), 16);

    // Two handles of the board: the one the events are routed to, and another reader.
    KELT_HAL::KeltHardwareAdapter::HardwareList list;
    KELT_HAL::KeltHardwareAdapter::GetHardwareList(list);
    KELT_HAL::ZolDevice routed(NUV::HWT_KELT2, 0);
    KELT_HAL::ZolDevice other(NUV::HWT_KELT2, 0);
    routed.WriteRegister(Reg(1), (uint32_t{routed.GetDeviceID()} << 20) + 0x80000001u);
    EXPECT_THROW(other.ReadRegister(Reg(3), 1, 20, false), std::system_error);
    EXPECT_EQ(routed.ReadRegister(Reg(3), 1, 20, false), 0x101u);
    EXPECT_EQ(io_.queued_input_events(board_, 0), 15);
}

TEST_F(IoSimTest, CInterfaceDrivesAndReports) {
    EXPECT_EQ(keltsim_io_set_inputs(board_, 1, 0xA5), 0);
    EXPECT_EQ(keltsim_io_inputs(board_, 1), 0xA5);
    EXPECT_EQ(keltsim_io_set_inputs(board_, 3, 0), -1); // a KELT2 has slots 0 to 2
    EXPECT_NE(std::string(keltsim_io_last_error()), "");
    EXPECT_EQ(keltsim_io_set_inputs(board_, 0, 0x100), -1);
    EXPECT_EQ(keltsim_io_wait_for_input_waiter(board_, 0, 10), -1);
    uint32_t lines = 1;
    EXPECT_EQ(keltsim_io_lines(board_, &lines), 0);
    EXPECT_EQ(lines, 0u);
}

} // namespace
