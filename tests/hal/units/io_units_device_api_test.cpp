// The digital I/O units and the multiplexer through the device API: system objects, facades,
// open marks within and across processes, and events seen by another process.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../core/helper_process.h"
#include "NUV_Interface.h"
#include "io_unit_fixture.h"
#include "units/keltsim_io.h"

namespace {

using namespace std::chrono_literals;

std::string LastError() {
    char text[2048];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// A KELT5 whose slot 0 holds a digital I/O module, with an FPGA that has every multiplexer
// feature and 24 lines.
class IoDeviceApiTest : public io_test::IoUnitTest {
protected:
    void SetUp() override {
        IoUnitTest::SetUp();
        board_ = sim_.add_board(
            keltsim::BoardSpec::of(keltsim::Model::Kelt5).with_fpga(1000080, 0x1804));
        sim_.set_module(board_, 0, keltsim::IoModule::DigitalIo);
        KELT_HAL::KeltHardwareAdapter::HardwareList list;
        KELT_HAL::KeltHardwareAdapter::GetHardwareList(list);
    }

    keltsim::IoSim io_{sim_};
    int board_ = 0;
};

TEST_F(IoDeviceApiTest, SystemOpensTheUnitsBehindTheirDeviceClasses) {
    NUV::NUVSystem *system = nullptr;
    ASSERT_TRUE(NUV::NUVSystem::CreateInstance(&system)) << LastError();
    NUV::DigitalOutput *output = nullptr;
    NUV::DigitalInput *input = nullptr;
    NUV::Multiplexer *mux = nullptr;
    ASSERT_TRUE(system->OpenDevice(0, output)) << LastError();
    ASSERT_TRUE(system->OpenDevice(0, input)) << LastError();
    ASSERT_TRUE(system->OpenDevice(0, mux)) << LastError();
    bool open = false;
    ASSERT_TRUE(system->IsOpen(NUV::DT_DIGITAL_INPUT, 0, open));
    EXPECT_TRUE(open);

    // Line 4 follows input 1; output 6 follows line 4.
    EXPECT_TRUE(output->Set(0x21));
    EXPECT_TRUE(mux->ConnectOutput(4, NUV::Multiplexer::MUX_SRC_DIG_IN1));
    EXPECT_TRUE(output->SetSource(6, NUV::DigitalOutput::DIG_OUT_SRC_MUX_OUT4, false));
    io_.set_inputs(board_, 0, 0x02);
    unsigned value = 0;
    EXPECT_TRUE(input->Get(value));
    EXPECT_EQ(value, 0x02u);
    EXPECT_EQ(io_.outputs(board_, 0), 0x61);

    // A unit's failure becomes false and the last-error text.
    EXPECT_FALSE(output->SetBit(8, true));
    EXPECT_EQ(LastError(), "KeltDigitalOutput::SetBit(): Index out of range!");
    EXPECT_FALSE(mux->ConnectOutput(24, NUV::Multiplexer::MUX_SRC_ON));
    EXPECT_EQ(LastError(), "KeltMultiplexer::ConnectOutput(): Index out of range!");

    // An event through the facades.
    ASSERT_TRUE(input->ConfigureInputEvent(0x0001));
    ASSERT_TRUE(mux->ConfigureEvent(0, 1u << 4)); // falling edge of line 4
    auto waiter = std::async(std::launch::async, [input] {
        unsigned word = 0;
        return input->WaitForInputEvent(5000, word) ? word : 0xDEAD;
    });
    ASSERT_TRUE(io_.wait_for_input_waiter(board_, 0, 2s));
    io_.set_inputs(board_, 0, 0x01); // input 0 rises, input 1 (line 4) falls
    EXPECT_EQ(waiter.get(), 0x101u);
    unsigned state = 0, signals = 0;
    EXPECT_TRUE(mux->WaitForEvent(1000, state, signals)) << LastError();
    EXPECT_EQ(signals, 1u << 4);
    EXPECT_EQ(state & (1u << 4), 0u);

    EXPECT_TRUE(system->CloseDevice(output));
    EXPECT_TRUE(system->CloseDevice(input));
    EXPECT_TRUE(system->CloseDevice(mux));
    ASSERT_TRUE(system->IsOpen(NUV::DT_DIGITAL_INPUT, 0, open));
    EXPECT_FALSE(open);
    EXPECT_TRUE(NUV::NUVSystem::DeleteInstance(system));
}

TEST_F(IoDeviceApiTest, OneUnitIsOpenedOncePerProcess) {
    NUV::DigitalInput first;
    ASSERT_TRUE(first.Open(0)) << LastError();
    NUV::DigitalInput second;
    EXPECT_FALSE(second.Open(0));
    EXPECT_EQ(LastError(), "TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                           "opened by this process.");
    ASSERT_TRUE(first.Close());
    EXPECT_TRUE(second.Open(0)) << LastError();
}

// Two processes contend for one unit: the second is refused until the first has gone.
TEST_F(IoDeviceApiTest, SecondProcessIsRefusedUntilTheHolderEnds) {
    struct Row {
        NUV::eDeviceType type;
        std::function<bool()> open;
    };
    NUV::DigitalInput input;
    NUV::DigitalOutput output;
    NUV::Multiplexer mux;
    const Row rows[] = {{NUV::DT_DIGITAL_INPUT, [&] { return input.Open(0); }},
                        {NUV::DT_DIGITAL_OUTPUT, [&] { return output.Open(0); }},
                        {NUV::DT_MULTIPLEXER, [&] { return mux.Open(0); }}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type);
        kelt_test::HelperProcess holder("io_unit_helper", {"hold", std::to_string(row.type), "0"});
        ASSERT_EQ(holder.ReadLine(), "open");
        EXPECT_FALSE(row.open());
        EXPECT_EQ(LastError(), "TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                               "opened by another process.");
        holder.Kill();
        EXPECT_TRUE(row.open()) << LastError();
    }
}

TEST_F(IoDeviceApiTest, AnotherProcessWaitsForTheEdge) {
    kelt_test::HelperProcess waiter("io_unit_helper", {"wait-input", "0", "5000"});
    ASSERT_EQ(waiter.ReadLine(), "waiting");
    ASSERT_TRUE(io_.wait_for_input_waiter(board_, 0, 2s));
    io_.set_inputs(board_, 0, 0x80);
    EXPECT_EQ(waiter.ReadLine(), "event 0x8080");
    EXPECT_EQ(waiter.Wait(), 0);
}

} // namespace
