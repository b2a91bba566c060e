// KeltEventChannel through the two units that wait for events (digital input, multiplexer): a unit
// deleted while one of its threads configures, waits for or aborts its events, and an abort
// racing a configuration.
#include "kelt_event_channel.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocked_task.h"
#include "io_unit_fixture.h"
#include "kelt_digital_input.h"
#include "kelt_multiplexer.h"
#include "units/keltsim_io.h"

namespace {

using namespace std::chrono_literals;
using io_test::Write;
using KELT_HAL::KeltDigitalInput;
using KELT_HAL::KeltMultiplexer;
using keltsim::BreakAt;
using keltsim::Op;

constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr char kWithoutCancel[] = "1.1.4.99";
constexpr uint32_t kCancelRequest = 5; // the driver request that cancels a pending read

enum class Unit { DigitalInput, Multiplexer };

// A unit with events, driven through its own operations.
struct EventUnit {
    Unit kind = Unit::DigitalInput;
    std::shared_ptr<void> object;
    std::function<void()> configure;    // events on input / line 0, rising edge
    std::function<void(uint32_t)> wait; // time-out in ms
    std::function<void()> abort;
    uint32_t mask = 0;                     // the event block's mask register (select 1)
    uint32_t configuredMask = 0;           // what configure writes there
    uint32_t event = 0;                    // its blocking event register
    uint32_t rearmRead = 0;                // the register its re-arm reads, under the unit lock
    const char *invalidConfiguration = ""; // the unit's text for a closed or unarmed event
};

// What a call on another thread ended with: "" or the failure's text.
std::future<std::string> Async(std::function<void()> call) {
    return std::async(std::launch::async, [call] {
        try {
            call();
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
        return std::string();
    });
}

struct CloseRow {
    const char *name;
    Unit unit;
    bool cancel; // the driver can cancel a blocked read
};

class EventChannelCloseTest : public io_test::IoUnitTest {
protected:
    void Build(const CloseRow &row) {
        keltsim::BoardSpec spec =
            row.unit == Unit::DigitalInput
                ? keltsim::BoardSpec::of(keltsim::Model::Kelt2)
                : keltsim::BoardSpec::of(keltsim::Model::Kelt5).with_fpga(1000080, 0x1804);
        if (!row.cancel)
            spec = spec.with_driver(kWithoutCancel);
        board_ = AddBoard(spec);
        unit_.kind = row.unit;
        if (row.unit == Unit::DigitalInput) {
            auto input = std::make_shared<KeltDigitalInput>(0, 0, NUV::HWT_KELT2, 0);
            unit_.configure = [input = input.get()] { input->ConfigureInputEvent(0x1); };
            unit_.wait = [input = input.get()](uint32_t ms) { input->WaitForInputEvent(ms); };
            unit_.abort = [input = input.get()] { input->AbortWaitingForInputEvent(); };
            unit_.mask = 0x42200000; // slot 0 of a KELT2
            unit_.configuredMask = 0x1;
            unit_.event = 0x42300000;
            unit_.rearmRead = 0x41100000; // the input register
            unit_.invalidConfiguration =
                "KeltDigitalInput:WaitForInputEvent() invalid event configuration!";
            unit_.object = std::move(input);
        } else {
            auto mux = std::make_shared<KeltMultiplexer>(0, 0, NUV::HWT_KELT5, 0);
            // Line 0 follows input 0 of the first digital input unit, so that Edge reaches it.
            mux->ConnectOutput(0, NUV::Multiplexer::MUX_SRC_DIG_IN0);
            unit_.configure = [mux = mux.get()] { mux->ConfigureEvent(0x1, 0); };
            unit_.wait = [mux = mux.get()](uint32_t ms) {
                unsigned state = 0, signals = 0;
                mux->WaitForEvent(ms, state, signals);
            };
            unit_.abort = [mux = mux.get()] { mux->AbortWaitingForEvent(); };
            unit_.mask = 0xC2000000;
            unit_.configuredMask = 0x1;
            unit_.event = 0xC3000000;
            unit_.rearmRead = 0x12000000;
            unit_.invalidConfiguration =
                "KeltMultiplexer:WaitForEvent() invalid event configuration!";
            unit_.object = std::move(mux);
        }
    }
    void TearDown() override { unit_.object.reset(); }

    // Deletes the unit on another thread, as its owner would while the caller is inside it.
    std::future<void> DeleteUnit() {
        return std::async(std::launch::async, [this] { unit_.object.reset(); });
    }
    uint32_t Mask() const { return sim_.get_register(board_, unit_.mask, 1); }
    // Input 0 of the first digital input unit rises (the multiplexer's line 0 with it).
    void Edge() {
        io_.set_inputs(board_, 0, 0x00);
        io_.set_inputs(board_, 0, 0x01);
    }
    // Whether a wait is blocked in the driver with the unit's events enabled.
    bool WaitForWaiter() const {
        return unit_.kind == Unit::Multiplexer ? io_.wait_for_mux_waiter(board_, 5s)
                                               : io_.wait_for_input_waiter(board_, 0, 5s);
    }

    EventUnit unit_;
    int board_ = 0;
    keltsim::IoSim io_{sim_};
};

// A call on another thread whose thread ID is known once it has begun.
struct TracedCall {
    std::atomic<pid_t> task{0};
    std::future<std::string> result;
};

void Start(TracedCall &call, std::function<void()> body) {
    call.result = Async([&task = call.task, body] {
        task = test_support::CurrentTask();
        body();
    });
}

// Whether the call's thread blocks in a futex (a lock held by another thread).
bool BlocksOnALock(const TracedCall &call) { return test_support::BlocksInAFutex(call.task, 5s); }

// --- A configuration that the close overtakes ---------------------------------------------------
// The configuring thread is held right after the drain's last read has ended (its time-out, as
// the FPGA has no event latched), before it writes the mask and arms; the unit is deleted, and the
// thread goes on either while the close still waits for the queue or after the destructor has
// returned (it gives up on a queue that does not drain).

struct ConfigureRow {
    CloseRow unit;
    bool afterDestructor; // released once the destructor returned, else while Close runs
};

class EventChannelConfigureCloseTest : public EventChannelCloseTest,
                                       public ::testing::WithParamInterface<ConfigureRow> {};

TEST_P(EventChannelConfigureCloseTest, NothingReachesTheFpgaOnceTheCloseHasBegun) {
    const ConfigureRow &row = GetParam();
    Build(row.unit);
    const int drainEnd = sim_.set_breakpoint(BreakAt::ReadAnswered, board_, unit_.event);
    auto configuring = Async(unit_.configure);
    ASSERT_NE(sim_.wait_for_breakpoint(drainEnd, 5s), 0) << "the drain never read";

    const uint64_t mark = sim_.log_mark();
    if (row.afterDestructor) {
        auto deleting = DeleteUnit();
        const bool deleted = deleting.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(deleted) << "deleting the unit hangs on the configuring thread";
        sim_.release_breakpoint(drainEnd);
        EXPECT_EQ(configuring.get(), unit_.invalidConfiguration);
    } else if (row.unit.cancel) {
        // Close is held at its first cancel and then at its second: the second shows that the
        // first attempt found the configuring thread still in the queue. The configuring thread
        // goes on while Close is held, so that the drain's limited attempts never run out first.
        const int firstCancel = sim_.set_breakpoint(BreakAt::IoctlAnswered, board_, kCancelRequest);
        auto deleting = DeleteUnit();
        ASSERT_NE(sim_.wait_for_breakpoint(firstCancel, 10s), 0) << "the close never cancelled";
        const int secondCancel =
            sim_.set_breakpoint(BreakAt::IoctlAnswered, board_, kCancelRequest);
        sim_.release_breakpoint(firstCancel);
        EXPECT_NE(sim_.wait_for_breakpoint(secondCancel, 10s), 0)
            << "the close did not wait for the configuring thread";
        sim_.release_breakpoint(drainEnd);
        EXPECT_EQ(configuring.get(), unit_.invalidConfiguration);
        sim_.release_breakpoint(secondCancel);
        deleting.get();
    } else {
        // Close is held right after its disabling write, inside the unit lock, so that the
        // configuring thread goes on while the close runs; nothing here tells Close's waiting
        // apart from its attempts running out (the driver offers no cancel to hold it at).
        const int closing = sim_.set_breakpoint(BreakAt::WriteAnswered, board_, unit_.mask);
        auto deleting = DeleteUnit();
        ASSERT_NE(sim_.wait_for_breakpoint(closing, 10s), 0) << "the close never disabled events";
        sim_.release_breakpoint(drainEnd);
        sim_.release_breakpoint(closing);
        EXPECT_EQ(configuring.get(), unit_.invalidConfiguration);
        deleting.get();
    }
    // Only Close's own write: no acknowledgement, re-arm or mask after it, events stay off.
    EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{unit_.mask, 1, 0}}));
    EXPECT_EQ(Mask(), 0u);
    // The configuring thread was the last owner: the event device went with it.
    EXPECT_TRUE(sim_.issued_ids().empty());
}

const ConfigureRow kConfigureRows[] = {
    {{"DigitalInput", Unit::DigitalInput, true}, false},
    {{"DigitalInput", Unit::DigitalInput, true}, true},
    {{"DigitalInputWithoutCancel", Unit::DigitalInput, false}, false},
    {{"DigitalInputWithoutCancel", Unit::DigitalInput, false}, true},
    {{"Multiplexer", Unit::Multiplexer, true}, false},
    {{"Multiplexer", Unit::Multiplexer, true}, true},
    {{"MultiplexerWithoutCancel", Unit::Multiplexer, false}, false},
    {{"MultiplexerWithoutCancel", Unit::Multiplexer, false}, true},
};
INSTANTIATE_TEST_SUITE_P(Units, EventChannelConfigureCloseTest, ::testing::ValuesIn(kConfigureRows),
                         [](const auto &info) {
                             return std::string(info.param.unit.name) + (info.param.afterDestructor
                                                                             ? "_AfterTheDestructor"
                                                                             : "_WhileClosing");
                         });

// --- A configuration or a wait that the close ends ----------------------------------------------
// Where the driver cancels, Close ends the read in progress; where it cannot, the read ends by
// its own time-out (the drain's: after the destructor, which gives up on it). Either way the call
// fails as the closed unit's, and writes nothing.

class EventChannelCloseEndsCallsTest : public EventChannelCloseTest,
                                       public ::testing::WithParamInterface<CloseRow> {};

TEST_P(EventChannelCloseEndsCallsTest, DrainInProgressFailsWithTheUnitsText) {
    const CloseRow &row = GetParam();
    Build(row);
    // The drain's read stays pending (its 20 ms stand still) until the unit is deleted.
    const int pending = sim_.set_breakpoint(BreakAt::ReadPending, board_, unit_.event);
    auto configuring = Async(unit_.configure);
    ASSERT_NE(sim_.wait_for_breakpoint(pending, 5s), 0) << "the drain never read";
    const uint64_t mark = sim_.log_mark();
    DeleteUnit().get();
    sim_.release_breakpoint(pending); // a read the driver did not cancel times out now
    EXPECT_EQ(configuring.get(), unit_.invalidConfiguration);
    EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{unit_.mask, 1, 0}}));
    EXPECT_EQ(Mask(), 0u);
    EXPECT_TRUE(sim_.issued_ids().empty());
}

TEST_P(EventChannelCloseEndsCallsTest, WaitInProgressFailsWithTheUnitsText) {
    const CloseRow &row = GetParam();
    Build(row);
    unit_.configure();
    // The wait's read stays pending (its time-out stands still) until the unit is deleted; a read
    // the driver did not cancel then ends by its time-out. The limit is short, so that a close
    // that fails to cancel fails the test rather than hanging it.
    const int pending = sim_.set_breakpoint(BreakAt::ReadPending, board_, unit_.event);
    auto waiting = Async([this] { unit_.wait(20); });
    ASSERT_NE(sim_.wait_for_breakpoint(pending, 5s), 0) << "the wait never read";
    const uint64_t mark = sim_.log_mark();
    DeleteUnit().get();
    sim_.release_breakpoint(pending);
    EXPECT_EQ(waiting.get(), unit_.invalidConfiguration);
    EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{unit_.mask, 1, 0}}));
    EXPECT_EQ(Mask(), 0u);
    EXPECT_TRUE(sim_.issued_ids().empty());
}

const CloseRow kCloseRows[] = {
    {"DigitalInput", Unit::DigitalInput, true},
    {"DigitalInputWithoutCancel", Unit::DigitalInput, false},
    {"Multiplexer", Unit::Multiplexer, true},
    {"MultiplexerWithoutCancel", Unit::Multiplexer, false},
};
INSTANTIATE_TEST_SUITE_P(Units, EventChannelCloseEndsCallsTest, ::testing::ValuesIn(kCloseRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- An abort racing a configuration ------------------------------------------------------------
// The configuring thread is held inside the unit lock, at its re-arm read (event not armed yet) or
// right after its mask write (armed before); the aborting thread comes meanwhile and waits for the
// lock. Whichever gets it first, the two calls end as one of their orders would: armed with the
// mask written (abort first), or disarmed with events off (configuration first). A wait after
// them gets its edge, or fails at once as unarmed; it never waits on events that are off.

enum class Hold { RearmRead, MaskWrite };

struct RaceRow {
    const char *name;
    Unit unit;
    Hold hold;
};

class EventChannelAbortConfigureTest : public EventChannelCloseTest,
                                       public ::testing::WithParamInterface<RaceRow> {};

TEST_P(EventChannelAbortConfigureTest, EndInTheStateOfOneOrderOfTheTwo) {
    const RaceRow &row = GetParam();
    Build({row.name, row.unit, true});
    int held = 0;
    if (row.hold == Hold::MaskWrite) {
        unit_.configure(); // armed: the next configuration only writes the mask
        held = sim_.set_breakpoint(BreakAt::WriteAnswered, board_, unit_.mask);
    } else {
        held = sim_.set_breakpoint(BreakAt::ReadAnswered, board_, unit_.rearmRead);
    }
    auto configuring = Async(unit_.configure);
    ASSERT_NE(sim_.wait_for_breakpoint(held, 5s), 0) << "the configuration never got there";

    TracedCall aborting;
    Start(aborting, unit_.abort);
    EXPECT_TRUE(BlocksOnALock(aborting)) << "the abort did not wait for the unit lock";
    sim_.release_breakpoint(held);
    EXPECT_EQ(configuring.get(), "");
    EXPECT_EQ(aborting.result.get(), "");

    const uint32_t mask = Mask();
    auto waiting = Async([this] { unit_.wait(400); });
    if (mask == 0) {
        EXPECT_EQ(waiting.get(), unit_.invalidConfiguration) << "armed with events off";
    } else {
        EXPECT_EQ(mask, unit_.configuredMask);
        ASSERT_TRUE(WaitForWaiter()) << waiting.get();
        Edge();
        EXPECT_EQ(waiting.get(), "");
    }
}

const RaceRow kRaceRows[] = {
    {"DigitalInput_HeldAtTheRearmRead", Unit::DigitalInput, Hold::RearmRead},
    {"DigitalInput_HeldAtTheMaskWrite", Unit::DigitalInput, Hold::MaskWrite},
    {"Multiplexer_HeldAtTheRearmRead", Unit::Multiplexer, Hold::RearmRead},
    {"Multiplexer_HeldAtTheMaskWrite", Unit::Multiplexer, Hold::MaskWrite},
};
INSTANTIATE_TEST_SUITE_P(Units, EventChannelAbortConfigureTest, ::testing::ValuesIn(kRaceRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- A unit deleted while another thread aborts its waits ---------------------------------------
// The aborting thread is held right after its cancel has ended the wait; the unit is deleted
// meanwhile. The abort's thread still uses the channel when it goes on, so the channel (and with
// it the event device) stays until the abort has returned.

class EventChannelAbortCloseTest : public EventChannelCloseTest,
                                   public ::testing::WithParamInterface<CloseRow> {};

TEST_P(EventChannelAbortCloseTest, TheAbortKeepsTheChannelUntilItReturns) {
    const CloseRow &row = GetParam();
    Build(row);
    unit_.configure();
    auto waiting = Async([this] { unit_.wait(kNoLimit); });
    ASSERT_TRUE(sim_.wait_for_pending_reads(1, 5s, board_, unit_.event));

    const int cancelled = sim_.set_breakpoint(BreakAt::IoctlAnswered, board_, kCancelRequest);
    auto aborting = Async(unit_.abort);
    ASSERT_NE(sim_.wait_for_breakpoint(cancelled, 5s), 0) << "the abort never cancelled";
    EXPECT_NE(waiting.get(), "") << "the cancelled wait succeeded";
    DeleteUnit().get();
    // The unit's own handle is gone; the event device is the aborting thread's.
    EXPECT_EQ(sim_.issued_ids().size(), 1u) << "the channel went while the abort still used it";

    sim_.release_breakpoint(cancelled);
    EXPECT_EQ(aborting.get(), "");
    EXPECT_TRUE(sim_.issued_ids().empty());
}

const CloseRow kAbortCloseRows[] = {
    {"DigitalInput", Unit::DigitalInput, true},
    {"Multiplexer", Unit::Multiplexer, true},
};
INSTANTIATE_TEST_SUITE_P(Units, EventChannelAbortCloseTest, ::testing::ValuesIn(kAbortCloseRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
