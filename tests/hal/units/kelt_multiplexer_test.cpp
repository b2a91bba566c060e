// KeltMultiplexer against the virtual controller: connections, line states, events and times.
#include "kelt_multiplexer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io_unit_fixture.h"
#include "mutex_slot.h"
#include "units/keltsim_io.h"

namespace {

using namespace std::chrono_literals;
using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::KeltMultiplexer;
using keltsim::Op;
using NUV::Multiplexer;

constexpr uint32_t kConnect = 0x13000000;
// Event mask: falling-edge lines in the upper 16 bits and rising-edge lines in the lower 16, so
// ConfigureEvent(0x0003, 0x8002) writes 0x80020003.
constexpr uint32_t kMask = 0xC2000000;
// In these tests a wait with this time-out ends only by an event, an abort or a failing read.
constexpr uint32_t kTimeout = 0xFFFFFFFF;
constexpr char kNoEvents[] = "KeltMultiplexer:ConfigureEvent() is not supported by hardware or "
                             "firmware";

// What a wait returned, or the exception text; an empty error means the wait succeeded.
struct EventResult {
    unsigned state = 0;
    unsigned signals = 0;
    std::string error;
};
// Runs the wait on its own thread so the test thread can raise the edge or abort. Exceptions are
// caught into error, so get() returns instead of rethrowing. The lambda holds unit by reference.
std::future<EventResult> WaitAsync(KeltMultiplexer &unit, uint32_t timeoutMs) {
    return std::async(std::launch::async, [&unit, timeoutMs] {
        EventResult r;
        try {
            unit.WaitForEvent(timeoutMs, r.state, r.signals);
        } catch (const std::exception &e) {
            r.error = e.what();
        }
        return r;
    });
}

class MultiplexerTest : public io_test::IoUnitTest {
protected:
    // The FPGA version is written as in the row names, 1000080 being 1.0.0.80.
    int Add(uint32_t fpga, uint32_t features = 0x1804,
            keltsim::Model model = keltsim::Model::Kelt5) {
        return AddBoard(keltsim::BoardSpec::of(model).with_fpga(fpga, features));
    }
    keltsim::IoSim io_{sim_};
};

// --- Capabilities by model and FPGA -----------------------------------------------------------

TEST_F(MultiplexerTest, FeaturesFollowTheFpgaVersion) {
    struct Row {
        const char *name;
        keltsim::Model model;
        NUV::eHardwareType type;
        uint32_t fpga;
        uint32_t lines;
        bool events, eventTime, outputState;
    };
    const Row rows[] = {
        {"KELT has no lines", keltsim::Model::Kelt, NUV::HWT_KELT, 1000050, 0, false, false, false},
        {"1.0.0.20: 8 lines", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, 8, false, false,
         false},
        {"1.0.0.36: no events yet", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000036, 16, false,
         false, false},
        {"1.0.0.37: events", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000037, 16, true, false,
         false},
        {"1.0.0.52: event times", keltsim::Model::Kelt5, NUV::HWT_KELT5, 1000052, 24, true, true,
         false},
        {"1.0.0.79: line states", keltsim::Model::Drc0, NUV::HWT_DRC0, 1000079, 24, true, true,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim_.reset();
        const int board = Add(row.fpga, 0x1804, row.model);
        const uint64_t mark = sim_.log_mark();
        KeltMultiplexer unit(0, 0x77, row.type, 0);
        EXPECT_EQ(unit.GetDeviceType(), NUV::DT_MULTIPLEXER);
        EXPECT_EQ(unit.GetNumberOfOutputs(), row.lines);
        EXPECT_NE(std::string(unit.GetDeviceMutex()->name).find("DEVN:CtrlTarget_DEVI:0"),
                  std::string::npos);
        const auto writes = WritesSince(mark, board);
        // An event-capable unit writes two registers while it is constructed and accepts
        // ConfigureEvent. Without events it writes nothing, and all three event calls throw.
        if (row.events) {
            ASSERT_EQ(writes.size(), 2u);
            EXPECT_EQ(writes[0], (Write{0xC0000000, 1, 0}));
            EXPECT_EQ(writes[1].address, 0xC1000000u);
            // (event device ID << 20) + 0x80000001, the ID being the driver's 0 to 127.
            EXPECT_EQ(writes[1].value & ~(0x7Fu << 20), 0x80000001u) << writes[1];
            unit.ConfigureEvent(1, 0);
        } else {
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(ErrorOf([&] { unit.ConfigureEvent(1, 0); }), kNoEvents);
            unsigned a = 0, b = 0;
            EXPECT_EQ(ErrorOf([&] { unit.WaitForEvent(10, a, b); }),
                      "KeltMultiplexer:WaitForEvent() is not supported by hardware or firmware");
            EXPECT_EQ(ErrorOf([&] { unit.AbortWaitingForEvent(); }),
                      "KeltMultiplexer:AbortWaitingForEvent() is not supported by hardware or "
                      "firmware");
        }
        // Event-time and line-state calls are checked only on rows that lack them, except that
        // line states on the newest row read 0 while nothing is connected.
        unsigned us = 0;
        bool overflow = false;
        if (!row.eventTime) {
            EXPECT_EQ(ErrorOf([&] { unit.GetEventTime(us, overflow); }),
                      "KeltMultiplexer:GetEventTimeStamp() is not supported by hardware or "
                      "firmware");
        }
        if (!row.outputState) {
            EXPECT_EQ(ErrorOf([&] { unit.GetOutputState(); }),
                      "KeltMultiplexer:GetOutputState() is not supported by firmware");
        } else {
            EXPECT_EQ(unit.GetOutputState(), 0u);
        }
    }
}

// --- Connections ---------------------------------------------------------------------------------

TEST_F(MultiplexerTest, ConnectOutputWritesLineAndSource) {
    const int board = Add(1000080); // 24 lines, states readable
    KeltMultiplexer unit(0, 0, NUV::HWT_KELT5, 0);
    const uint64_t mark = sim_.log_mark();
    unit.ConnectOutput(5, Multiplexer::MUX_SRC_DIG_IN3);
    unit.ConnectOutput(23, Multiplexer::MUX_SRC_IOSCHEDULER_7_OUT1);
    unit.ConnectOutput(0, Multiplexer::MUX_SRC_ON);
    EXPECT_EQ(WritesSince(mark, board), (std::vector<Write>{{kConnect, 1, 0x05000005},
                                                            {kConnect, 1, 0x1700003B},
                                                            {kConnect, 1, 0x00000001}}));
    // Line 5 follows input 3 of the first digital input unit.
    io_.set_inputs(board, 0, 0x08);
    EXPECT_EQ(unit.GetOutputState(), 0x21u);
    EXPECT_EQ(sim_.log_of(Op::Read, board).back().select, 0x80000000u);
}

TEST_F(MultiplexerTest, ConnectOutputRefusesLinesAndSourcesOutOfRange) {
    const int board = Add(1000030, 0x4, keltsim::Model::Kelt2); // 16 lines
    KeltMultiplexer unit(0, 0, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    struct Row {
        unsigned output;
        unsigned source;
        const char *text;
    };
    const Row rows[] = {
        {16, Multiplexer::MUX_SRC_ON, "KeltMultiplexer::ConnectOutput(): Index out of range!"},
        {0, 60, "KeltMultiplexer::ConnectOutput(): Source is out of range!"},
        {0, 64, "KeltMultiplexer::ConnectOutput(): Source is out of range!"}, // would be OFF
        {0, 0xFFFFFFFF, "KeltMultiplexer::ConnectOutput(): Source is out of range!"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.source);
        EXPECT_EQ(ErrorOf([&] {
                      unit.ConnectOutput(row.output,
                                         static_cast<Multiplexer::MUX_SOURCE>(row.source));
                  }),
                  row.text);
    }
    // None of the refused calls reaches a register.
    EXPECT_TRUE(WritesSince(mark, board).empty());
    unit.ConnectOutput(15, Multiplexer::MUX_SRC_SYNC_2_3);
    // MUX_SRC_SYNC_2_3 is stored as source 51.
    EXPECT_EQ(io_.connection(board, 15), 51u);
}

TEST_F(MultiplexerTest, KeltHasNoLinesToConnect) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt));
    KeltMultiplexer unit(0, 0, NUV::HWT_KELT, 0);
    EXPECT_EQ(ErrorOf([&] { unit.ConnectOutput(0, Multiplexer::MUX_SRC_ON); }),
              "KeltMultiplexer::ConnectOutput(): Index out of range!");
    EXPECT_EQ(ErrorOf([&] { unit.ConfigureEvent(1, 0); }), kNoEvents);
    unit.Reset(); // nothing to connect, nothing to abort
}

// --- Events
// ---------------------------------------------------------------------------------------

class MultiplexerEventTest : public MultiplexerTest {
protected:
    // Every event test starts with a board that has events, event times and line states.
    void SetUp() override {
        MultiplexerTest::SetUp();
        board_ = Add(1000080);
        unit_ = std::make_unique<KeltMultiplexer>(0, 0, NUV::HWT_KELT5, 0);
        // Line 0 follows strobe signal 0, line 1 input 0 of the first digital input unit.
        unit_->ConnectOutput(0, Multiplexer::MUX_SRC_STROBE_0);
        unit_->ConnectOutput(1, Multiplexer::MUX_SRC_DIG_IN0);
    }
    void TearDown() override { unit_.reset(); }

    std::unique_ptr<KeltMultiplexer> unit_;
    int board_ = 0;
};

TEST_F(MultiplexerEventTest, ConfigureChecksMasksAndWritesThem) {
    // Masks are 16 bits wide; bit 16 in either the rising or the falling mask is refused.
    EXPECT_EQ(ErrorOf([&] { unit_->ConfigureEvent(0x10000, 0); }),
              "KeltMultiplexer:ConfigureEvent() only supports the first 16 Multiplexer lines for "
              "events");
    EXPECT_EQ(ErrorOf([&] { unit_->ConfigureEvent(0, 0x10000); }),
              "KeltMultiplexer:ConfigureEvent() only supports the first 16 Multiplexer lines for "
              "events");
    const uint64_t mark = sim_.log_mark();
    unit_->ConfigureEvent(0x0003, 0x8002);
    const auto writes = WritesSince(mark, board_);
    // Reconfiguring writes four registers in order: the mask is cleared, the event is acknowledged
    // and re-armed, and then the new mask is written.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], (Write{kMask, 1, 0}));
    EXPECT_EQ(writes[1], (Write{0xC3000000, 1, 0})); // acknowledged after draining
    EXPECT_EQ(writes[2].address, 0x12000000u);       // re-arm
    EXPECT_EQ(writes[2].value, 1u);
    EXPECT_EQ(writes[3], (Write{kMask, 1, 0x80020003}));
}

TEST_F(MultiplexerEventTest, EventGivesStatesSignalsAndTime) {
    unit_->ConfigureEvent(0x0001, 0x0002); // line 0 rising, line 1 falling
    auto waiter = WaitAsync(*unit_, kTimeout);
    // The edge is raised only once the simulator sees the waiter, so it cannot come before the
    // wait starts.
    ASSERT_TRUE(io_.wait_for_mux_waiter(board_, 2s));
    io_.set_signal(board_, Multiplexer::MUX_SRC_STROBE_0, true);
    EventResult r = waiter.get();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.state, 0x1u);
    EXPECT_EQ(r.signals, 0x1u);

    io_.set_inputs(board_, 0, 0x01); // line 1 rises: not selected
    std::this_thread::sleep_for(20ms);
    io_.set_inputs(board_, 0, 0x00); // line 1 falls
    r = EventResult{};
    unit_->WaitForEvent(1000, r.state, r.signals);
    EXPECT_EQ(r.state, 0x1u);
    EXPECT_EQ(r.signals, 0x2u);
    unsigned us = 0;
    bool overflow = true;
    unit_->GetEventTime(us, overflow);
    // The lower bound follows from the 20 ms sleep before the fall.
    EXPECT_GE(us, 20000u);
    EXPECT_LT(us, 10000000u);
    EXPECT_FALSE(overflow);
    // With no further edge, a 30 ms wait throws instead of returning states.
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForEvent(30, r.state, r.signals); }),
              "KeltMultiplexer::WaitForEvent(): timeout expired");
}

TEST_F(MultiplexerEventTest, EventTimeReportsLostEvents) {
    unit_->ConfigureEvent(0x0001, 0x0001);
    for (int i = 0; i < 20; ++i) // more edges than the FPGA's FIFO holds
        io_.set_signal(board_, Multiplexer::MUX_SRC_STROBE_0, i % 2 == 0);
    unsigned state = 0, signals = 0, us = 0;
    bool overflow = false;
    unit_->WaitForEvent(1000, state, signals);
    unit_->GetEventTime(us, overflow);
    // Overflow is set once more edges arrived than were kept.
    EXPECT_TRUE(overflow);
}

TEST_F(MultiplexerEventTest, EventTimeFailsAtOnceWhileAnotherThreadWaits) {
    unsigned us = 0;
    bool overflow = false;
    // Before any ConfigureEvent there is no configuration to read a time from.
    EXPECT_EQ(ErrorOf([&] { unit_->GetEventTime(us, overflow); }),
              "KeltMultiplexer:GetEventTimeStamp() invalid event configuration!");
    unit_->ConfigureEvent(1, 0);
    auto waiter = WaitAsync(*unit_, 5000);
    ASSERT_TRUE(io_.wait_for_mux_waiter(board_, 2s));
    const auto start = std::chrono::steady_clock::now();
    // While a wait is queued, GetEventTime throws at once rather than waiting behind the 5 s wait,
    // which the 1 s bound checks.
    EXPECT_EQ(ErrorOf([&] { unit_->GetEventTime(us, overflow); }),
              "ThreadQueue::QueueThread: Queue is not empty");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The abort makes the waiter return with an error, so the future can be collected.
    unit_->AbortWaitingForEvent();
    EXPECT_NE(waiter.get().error, "");
}

// A driver that cannot cancel keeps a read without time-out: deleting the unit returns after the
// abort's attempts, and the waiter, which keeps the event device, fails when its read ends.
TEST_F(MultiplexerTest, DeletingTheUnitOnADriverWithoutCancelReturnsAndTheWaiterFailsLater) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5)
                                   .with_fpga(1000080, 0x1804)
                                   .with_driver("1.1.4.99"));
    auto unit = std::make_unique<KeltMultiplexer>(0, 0, NUV::HWT_KELT5, 0);
    unit->ConnectOutput(0, Multiplexer::MUX_SRC_STROBE_0);
    unit->ConfigureEvent(1, 0);
    auto waiter = WaitAsync(*unit, kTimeout);
    ASSERT_TRUE(io_.wait_for_mux_waiter(board, 2s));

    const uint64_t mark = sim_.log_mark();
    // Deletion runs on its own thread with a 10 s bound, so a hang fails the test instead of
    // blocking it.
    auto closing = std::async(std::launch::async, [&unit] { unit.reset(); });
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(closed) << "deleting the unit hangs on the waiter";
    if (closed) {
        // Deletion writes only the cleared mask; the waiter still holds one issued ID and stays
        // blocked in its read.
        EXPECT_EQ(WritesSince(mark, board), (std::vector<Write>{{kMask, 1, 0}}));
        EXPECT_EQ(sim_.issued_ids().size(), 1u) << "the event device's ID, kept by the waiter";
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the read still waits";
    }

    // The board goes away: the read fails, as the deleted unit's, and the waiter re-arms nothing
    // through the deleted unit.
    const uint64_t late = sim_.log_mark();
    // Unplugging the board makes the blocked read fail. closing.get() then collects the finished
    // deletion, and no write follows.
    sim_.unplug(board);
    EXPECT_EQ(waiter.get().error, "KeltMultiplexer:WaitForEvent() invalid event configuration!");
    closing.get();
    EXPECT_TRUE(WritesSince(late, board).empty());
}

TEST_F(MultiplexerEventTest, ResetAbortsWaitersThenDisconnectsEveryLine) {
    unit_->ConfigureEvent(1, 0);
    auto waiter = WaitAsync(*unit_, kTimeout);
    ASSERT_TRUE(io_.wait_for_mux_waiter(board_, 2s));
    const uint64_t mark = sim_.log_mark();
    // Reset aborts first, so the waiter fails and the cleared mask is the first write. The last 24
    // writes connect each line to source 0.
    unit_->Reset();
    EXPECT_NE(waiter.get().error, "");
    const auto writes = WritesSince(mark, board_);
    // At least the mask write and the 24 line writes are expected; any writes between them are not
    // pinned.
    ASSERT_GE(writes.size(), 25u);
    EXPECT_EQ(writes.front(), (Write{kMask, 1, 0}));
    std::vector<Write> connects(writes.end() - 24, writes.end());
    for (uint32_t line = 0; line < 24; ++line)
        EXPECT_EQ(connects[line], (Write{kConnect, 1, line << 24}));
    unsigned state = 0, signals = 0;
    // Reset also drops the event configuration, so a later wait throws instead of waiting.
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForEvent(10, state, signals); }),
              "KeltMultiplexer:WaitForEvent() invalid event configuration!");
}

} // namespace
