// KeltDigitalInput against the virtual controller: registers per model, debounce, edge events.
#include "kelt_digital_input.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocked_task.h"
#include "io_unit_fixture.h"
#include "mutex_slot.h"
#include "units/keltsim_io.h"

namespace {

using namespace std::chrono_literals;
using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::KeltDigitalInput;
using keltsim::Fault;
using keltsim::Op;

// Text of a wait whose time-out ran out; the tests expect it only while the unit is armed.
constexpr char kTimeout[] = "KeltDigitalInput::WaitForInputEvent(): timeout expired";
// Text of a wait on an unarmed unit: one that was never configured, was aborted or reset, was
// disarmed by a time-out on a driver that does not restart reads, failed its drain, or was
// deleted.
constexpr char kNotArmed[] = "KeltDigitalInput:WaitForInputEvent() invalid event configuration!";
// The wait's time-out wherever only an event, an abort or deleting the unit should end the wait.
constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// Slot 0 of a KELT2: input register and event block.
constexpr uint32_t kInput = 0x41100000;
// Register r of slot 0's event block, with registers 1 MiB apart: Reg(2) is 0x42200000, where
// ConfigureInputEvent writes the mask, and events are read from Reg(3).
constexpr uint32_t Reg(uint32_t r) { return 0x42000000 + (r << 20); }

// The word written to event register 1 at construction for the event device with this ID, so ID 3
// gives 0x80300001. It also appears as the second field of the writes to the input register in the
// event tests.
uint32_t Route(int id) { return (static_cast<uint32_t>(id) << 20) + 0x80000001u; }

// The result of a wait on another thread: the event word or the failure text.
struct WaitResult {
    // Holds the event word on success and stays 0 when the wait throws.
    uint32_t word = 0;
    std::string error;
};
// task, when given, gets the waiting thread's ID.
std::future<WaitResult> WaitAsync(KeltDigitalInput &unit, uint32_t timeoutMs,
                                  std::atomic<pid_t> *task = nullptr) {
    // Runs WaitForInputEvent on a new thread and turns a thrown std::exception into text; task is
    // stored first, so BlocksInAFutex can watch that thread.
    return std::async(std::launch::async, [&unit, timeoutMs, task] {
        if (task)
            *task = test_support::CurrentTask();
        WaitResult r;
        try {
            r.word = unit.WaitForInputEvent(timeoutMs);
        } catch (const std::exception &e) {
            r.error = e.what();
        }
        return r;
    });
}

// io_ drives the input levels and queued events of the same simulator the base fixture owns.
class DigitalInputTest : public io_test::IoUnitTest {
protected:
    // The event device is the second handle the unit opens (after its own, before the short
    // version reads): its ID routes the events.
    int EventDeviceId(uint64_t sinceConstruction, int board) const {
        // Collects, in order, the device IDs of every ioctl number 3 on the board since the mark.
        // It returns -1 when fewer than two were issued, which makes the caller's ASSERT fail.
        std::vector<int> issued;
        for (const auto &e : sim_.log_of(Op::Ioctl, board, sinceConstruction))
            if (e.ioctl_nr == 3)
                issued.push_back(e.device_id);
        return issued.size() >= 2 ? issued[1] : -1;
    }
    // True once a thread waits on the unit's inputs in the simulated driver, false after 2 s; the
    // tests assert on it.
    bool WaitForWaiter(int board, unsigned unit) const {
        return io_.wait_for_input_waiter(board, unit, 2s);
    }

    // Built from sim_, which the base class constructs first.
    keltsim::IoSim io_{sim_};
};

// --- Where each model's inputs are ---------------------------------------------------------------

struct LayoutRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    unsigned unit;
    uint32_t input;
    uint32_t eventBase;
    // Event register r of the unit sits at eventBase + (r << shift): the shift is 24 for the
    // controller-board units and 20 for modules.
    unsigned shift;
    // The text that must follow "DEVN:" in the unit's mutex name.
    const char *lock;
};

// Module inputs step 0x10000000 per slot from 0x41100000; the HWT_KELT unit and Drn2 unit 0 use
// controller-board addresses instead.
const LayoutRow kLayoutRows[] = {
    {"Kelt", keltsim::Model::Kelt, NUV::HWT_KELT, 0, 0x11000000, 0x20000000, 24,
     "CtrlTarget_DEVI:0"},
    {"Kelt2Slot0", keltsim::Model::Kelt2, NUV::HWT_KELT2, 0, 0x41100000, 0x42000000, 20,
     "IOModule_DEVI:0"},
    {"Kelt5Slot2", keltsim::Model::Kelt5, NUV::HWT_KELT5, 2, 0x61100000, 0x62000000, 20,
     "IOModule_DEVI:2"},
    {"Drc0Slot4", keltsim::Model::Drc0, NUV::HWT_DRC0, 4, 0x81100000, 0x82000000, 20,
     "IOModule_DEVI:4"},
    {"Drn2Board", keltsim::Model::Drn2, NUV::HWT_DRN2, 0, 0x17000000, 0x40000000, 24,
     "CtrlTarget_DEVI:0"},
    {"Drn2Module", keltsim::Model::Drn2, NUV::HWT_DRN2, 1, 0x51100000, 0x52000000, 20,
     "IOModule_DEVI:1"},
};

class DigitalInputLayoutTest : public DigitalInputTest,
                               public ::testing::WithParamInterface<LayoutRow> {};

TEST_P(DigitalInputLayoutTest, RoutesEventsAndReadsItsInputs) {
    const LayoutRow &row = GetParam();
    const int board = AddBoard(io_test::SpecOf(row.model));
    // The mark comes before construction, so EventDeviceId and the write check both see the unit
    // opening.
    const uint64_t mark = sim_.log_mark();
    KeltDigitalInput unit(row.unit, 0x0303, row.type, 0);
    const int eventId = EventDeviceId(mark, board);
    ASSERT_GE(eventId, 0);
    auto reg = [&](uint32_t r) { return row.eventBase + (r << row.shift); };
    // Construction writes 0 to event register 0 and then routes register 1 to the event device.
    EXPECT_EQ(WritesSince(mark, board),
              (std::vector<Write>{{reg(0), 1, 0}, {reg(1), 1, Route(eventId)}}));
    EXPECT_EQ(unit.GetDeviceType(), NUV::DT_DIGITAL_INPUT);
    EXPECT_EQ(unit.GetInstanceCounterFlag(), 0x0303u);
    EXPECT_EQ(unit.GetNumberOfInputs(), 8u);
    EXPECT_NE(std::string(unit.GetDeviceMutex()->name).find(std::string("DEVN:") + row.lock),
              std::string::npos)
        << unit.GetDeviceMutex()->name;

    // Levels 0x81 set inputs 0 and 7, and GetBit(8) is past the eight inputs.
    io_.set_inputs(board, row.unit, 0x81);
    EXPECT_EQ(unit.Get(), 0x81u);
    EXPECT_TRUE(unit.GetBit(7));
    EXPECT_FALSE(unit.GetBit(6));
    EXPECT_EQ(ErrorOf([&] { unit.GetBit(8); }), "KeltDigitalInput::GetBit(): Index out of range!");

    // Events of this unit reach the waiter through its event device.
    unit.ConfigureInputEvent(0x00000001); // both edges of input 0
    io_.set_inputs(board, row.unit, 0x80);
    // Input 0 falls (0x81 to 0x80). The word is the new levels with bit 8 + n set for input n that
    // caused the event: 0x80 | 0x100.
    EXPECT_EQ(unit.WaitForInputEvent(1000), 0x180u);
}

INSTANTIATE_TEST_SUITE_P(Models, DigitalInputLayoutTest, ::testing::ValuesIn(kLayoutRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DigitalInputTest, UnitOutsideTheModelIsRefusedAndCleansUp) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    // Kelt2 has slots 0 to 2, so unit 3 is refused.
    EXPECT_EQ(ErrorOf([] { KeltDigitalInput unit(3, 0, NUV::HWT_KELT2, 0); }),
              "KeltDigitalInput::KeltDigitalInput> Invalid device SubType/Index!");
    // The constructor fails after opening its handles, and the empty ID list shows it closes both
    // before throwing.
    EXPECT_TRUE(sim_.issued_ids().empty()) << "both handles give their IDs back";
}

// --- Debounce
// -------------------------------------------------------------------------------------

struct DebounceRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    uint32_t fpga;
    // nsLow goes to register 4, nsHigh to register 5 and the mask to register 6.
    uint32_t nsLow, nsHigh, mask;
    std::vector<Write> writes; // registers 6, 4, 5 of the unit
};

TEST_F(DigitalInputTest, DebounceValuesFollowTheFpgaClock) {
    // KELT2: 8000 ps, event block 0x42000000 shift 20. KELT: 30303 ps, 0x20000000 shift 24.
    const DebounceRow rows[] = {
        {"200 ns at 8000 ps",
         keltsim::Model::Kelt2,
         NUV::HWT_KELT2,
         1000026,
         200,
         200,
         0xFF,
         {{Reg(6), 1, 0xFF}, {Reg(4), 1, 0x80000002}, {Reg(5), 1, 0x80000002}}},
        {"zero and the limit",
         keltsim::Model::Kelt2,
         NUV::HWT_KELT2,
         1000026,
         0,
         10000000,
         0xFFFFFFFF,
         {{Reg(6), 1, 0xFF}, {Reg(4), 1, 0}, {Reg(5), 1, 0x80000000u + 166250 - 1}}},
        {"1 ns rounds to no count",
         keltsim::Model::Kelt2,
         NUV::HWT_KELT2,
         1000026,
         1,
         30,
         0x0F,
         {{Reg(6), 1, 0x0F}, {Reg(4), 1, 0x80000000}, {Reg(5), 1, 0x80000000}}},
        {"KELT clock",
         keltsim::Model::Kelt,
         NUV::HWT_KELT,
         1000026,
         200,
         1000,
         0x3,
         {{0x26000000, 1, 0x3}, {0x24000000, 1, 0x80000000}, {0x25000000, 1, 0x80000003}}},
        {"old FPGA: full mask, no enable register",
         keltsim::Model::Kelt2,
         NUV::HWT_KELT2,
         1000020,
         200,
         200,
         0xFFFFFFFF,
         {{Reg(4), 1, 0x80000002}, {Reg(5), 1, 0x80000002}}},
    };
    // Zero writes 0, while any accepted non-zero time sets bit 31, so 1 ns becomes 0x80000000
    // rather than 0. The mask is written cut to eight bits (0xFFFFFFFF gives 0xFF), and FPGA
    // 1000020 skips register 6 and takes only the full mask.
    for (const DebounceRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh simulator; the previous row's unit is already gone at that
        // point.
        sim_.reset();
        const int board = AddBoard(keltsim::BoardSpec::of(row.model).with_fpga(row.fpga, 0x4));
        KeltDigitalInput unit(0, 0, row.type, 0);
        // Marking after construction keeps the constructor's writes out, so only the debounce
        // writes are compared.
        const uint64_t mark = sim_.log_mark();
        unit.ConfigureDebounceTime(row.nsLow, row.nsHigh, row.mask);
        EXPECT_EQ(WritesSince(mark, board), row.writes);
    }
}

// Both times are limited to 10,000,000 ns, and one more is refused in either argument. On FPGA
// 1000020 any mask other than the full one is refused, and all these checks come before the first
// write.
TEST_F(DigitalInputTest, DebounceRefusalsWriteNothing) {
    const int board =
        AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2).with_fpga(1000020, 0x4));
    KeltDigitalInput unit(0, 0, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] { unit.ConfigureDebounceTime(10000001, 0, 0xFF); }),
              "KeltDigitalInput::ConfigureDebounceTime(): time is out of range");
    EXPECT_EQ(ErrorOf([&] { unit.ConfigureDebounceTime(0, 10000001, 0xFF); }),
              "KeltDigitalInput::ConfigureDebounceTime(): time is out of range");
    EXPECT_EQ(ErrorOf([&] { unit.ConfigureDebounceTime(200, 200, 0x0F); }),
              "KeltDigitalInput::ConfigureDebounceTime(): enable mask is not supported by "
              "installed firmware version");
    EXPECT_TRUE(WritesSince(mark, board).empty());
}

// --- Events
// ---------------------------------------------------------------------------------------

class DigitalInputEventTest : public DigitalInputTest {
protected:
    void SetUp() override {
        DigitalInputTest::SetUp();
        // Each event test starts with a KELT2 unit in slot 0, which matches Reg and kInput.
        Build(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    }
    void Build(const keltsim::BoardSpec &spec, NUV::eHardwareType type = NUV::HWT_KELT2) {
        // The old unit is deleted while its board still exists, and only then is the simulator
        // cleared.
        unit_.reset();
        sim_.reset();
        board_ = AddBoard(spec);
        const uint64_t mark = sim_.log_mark();
        unit_ = std::make_unique<KeltDigitalInput>(0, 0, type, 0);
        // The mark taken just before construction lets EventDeviceId find this unit's event
        // device.
        eventId_ = EventDeviceId(mark, board_);
    }
    // Deletes the unit before the base fixture tears down; tests that already deleted it leave a
    // null pointer, which reset ignores.
    void TearDown() override { unit_.reset(); }

    std::unique_ptr<KeltDigitalInput> unit_;
    int board_ = 0;
    int eventId_ = -1;
};

TEST_F(DigitalInputEventTest, ConfigureDrainsLatchedEventsThenArms) {
    // Two events latched under an earlier mask are read away before the new mask applies.
    sim_.set_register(board_, Reg(2), 1, 0x00FF);
    io_.set_inputs(board_, 0, 0x01);
    io_.set_inputs(board_, 0, 0x00);
    ASSERT_EQ(io_.queued_input_events(board_, 0), 2);

    const uint64_t mark = sim_.log_mark();
    // The mask is cleared, register 3 is written, the latched events are read until a 20 ms read
    // ends with ETIME, the input register is written with the route, and only then is the new mask
    // written, cut to eight inputs per half (0xFFFFFFFF becomes 0x00FF00FF).
    unit_->ConfigureInputEvent(0xFFFFFFFF);
    EXPECT_EQ(io_.queued_input_events(board_, 0), 0);
    EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{Reg(2), 1, 0},
                                                             {Reg(3), 1, 3},
                                                             {kInput, Route(eventId_), 0},
                                                             {Reg(2), 1, 0x00FF00FF}}));
    const auto reads = sim_.log_of(Op::Read, board_, mark);
    ASSERT_EQ(reads.size(), 4u); // two events, the time-out that ends the drain, the re-arm read
    for (size_t i = 0; i < 3; ++i) {
        // All three drain reads go to register 3 through the event device, each with the 20 ms
        // limit.
        EXPECT_EQ(reads[i].address, Reg(3));
        EXPECT_EQ(reads[i].timeout_ms, 20u);
        EXPECT_EQ(reads[i].device_id, eventId_);
    }
    EXPECT_EQ(reads[2].error, ETIME);
    EXPECT_EQ(reads[3].address, kInput);

    // Armed: a second configuration only writes the mask.
    const uint64_t again = sim_.log_mark();
    // A unit that is already armed skips the drain and the input register.
    unit_->ConfigureInputEvent(0x00010001);
    EXPECT_EQ(WritesSince(again, board_), (std::vector<Write>{{Reg(2), 1, 0x00010001}}));
}

TEST_F(DigitalInputEventTest, EdgeEndsTheWaitAndNoSecondEventFollows) {
    unit_->ConfigureInputEvent(0x00040004); // rising edges of input 2
    auto waiter = WaitAsync(*unit_, kNoLimit);
    // The wait must be pending in the driver before the edge is made.
    ASSERT_TRUE(WaitForWaiter(board_, 0));
    io_.set_inputs(board_, 0, 0x05);
    const WaitResult r = waiter.get();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.word, 0x405u);       // levels 0x05, caused by input 2
    io_.set_inputs(board_, 0, 0x01); // a falling edge: not selected
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(50); }), kTimeout);
}

TEST_F(DigitalInputEventTest, WaitBeforeConfiguringFails) {
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(10); }), kNotArmed);
}

// On the default simulated driver, a timed-out read is resumed: the next wait issues a single read
// marked restart and writes nothing.
TEST_F(DigitalInputEventTest, TimedOutWaitIsContinuedByTheNextOne) {
    unit_->ConfigureInputEvent(0x1);
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(30); }), kTimeout);
    const uint64_t mark = sim_.log_mark();
    auto waiter = WaitAsync(*unit_, 2000);
    ASSERT_TRUE(WaitForWaiter(board_, 0));
    io_.set_inputs(board_, 0, 0x01);
    EXPECT_EQ(waiter.get().word, 0x101u);
    const auto reads = sim_.log_of(Op::Read, board_, mark);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].restart) << keltsim::to_string(reads[0]);
    EXPECT_TRUE(WritesSince(mark, board_).empty()) << "no re-arm between the two waits";
}

TEST_F(DigitalInputEventTest, TimeOutWithoutRestartingDriverDisarms) {
    // With this driver version a time-out disarms instead: the input register is written with
    // value 0, and the next wait finds the unit unarmed.
    Build(keltsim::BoardSpec::of(keltsim::Model::Kelt2).with_driver("1.1.15.99"));
    unit_->ConfigureInputEvent(0x1);
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(30); }), kTimeout);
    EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{kInput, Route(eventId_), 0}}));
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(30); }), kNotArmed);
}

// KELT5 FPGAs 1.0.0.52 to 1.0.0.66 also clear their interrupt logic when re-armed.
TEST_F(DigitalInputEventTest, Kelt5FpgasInARangeClearTheInterruptOnReArm) {
    const struct {
        uint32_t fpga;
        bool clears;
    } rows[] = {{1000051, false}, {1000052, true}, {1000066, true}, {1000067, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fpga);
        Build(keltsim::BoardSpec::of(keltsim::Model::Kelt5)
                  .with_driver("1.1.15.99")
                  .with_fpga(row.fpga, 0x4),
              NUV::HWT_KELT5);
        unit_->ConfigureInputEvent(0x1);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(20); }), kTimeout);
        std::vector<Write> expected{{kInput, Route(eventId_), 0}};
        if (row.clears)
            expected.push_back({0x12000000, 1, 0});
        EXPECT_EQ(WritesSince(mark, board_), expected);
    }
}

TEST_F(DigitalInputEventTest, AbortFromAnotherThreadEndsTheWait) {
    unit_->ConfigureInputEvent(0x1);
    auto waiter = WaitAsync(*unit_, kNoLimit);
    ASSERT_TRUE(WaitForWaiter(board_, 0));
    const uint64_t mark = sim_.log_mark();
    // Called from the test thread while the waiter is blocked in the driver.
    unit_->AbortWaitingForInputEvent();
    const WaitResult r = waiter.get();
    EXPECT_NE(r.error, "");
    EXPECT_NE(r.error, kTimeout);
    // Disabled through the unit's own handle, the event device's request cancelled.
    const auto writes = WritesSince(mark, board_);
    ASSERT_FALSE(writes.empty());
    // The first write after the abort clears the mask through the unit's own handle.
    EXPECT_EQ(writes.front(), (Write{Reg(2), 1, 0}));
    bool cancelled = false;
    for (const auto &e : sim_.log_of(Op::Ioctl, board_, mark))
        cancelled |= e.ioctl_nr == 5 && e.device_id == eventId_;
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(10); }), kNotArmed);
}

// Each waiter comes once the one before it waits: the first in the driver, the others in the
// unit's queue (a thread of theirs blocks nowhere else on the way).
TEST_F(DigitalInputEventTest, WaitersAreServedFirstComeFirstServed) {
    unit_->ConfigureInputEvent(0x00FF); // both edges of every input
    std::atomic<pid_t> tasks[3] = {0, 0, 0};
    std::vector<std::future<WaitResult>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(WaitAsync(*unit_, 30000, &tasks[i])); // the limit only guards a hang
        if (i == 0) {
            ASSERT_TRUE(WaitForWaiter(board_, 0));
        } else {
            // Each later waiter must be parked in the unit's queue before the next one starts,
            // which fixes their order.
            ASSERT_TRUE(test_support::BlocksInAFutex(tasks[i], 10s))
                << "waiter " << i << " never queued";
        }
    }
    // Each change raises one more input (0, then 1, then 2), so the word shows which waiter got
    // which event: 0x01 | 0x100, 0x03 | 0x200, 0x07 | 0x400.
    for (uint8_t levels : {0x01, 0x03, 0x07}) {
        ASSERT_TRUE(WaitForWaiter(board_, 0));
        io_.set_inputs(board_, 0, levels);
        // Waits until the event is taken, so the next waiter is in the driver before the next
        // change is made.
        while (io_.queued_input_events(board_, 0) != 0)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(waiters[0].get().word, 0x101u);
    EXPECT_EQ(waiters[1].get().word, 0x203u);
    EXPECT_EQ(waiters[2].get().word, 0x407u);
}

TEST_F(DigitalInputEventTest, AbortFailsEveryQueuedWaiter) {
    unit_->ConfigureInputEvent(0x1);
    std::atomic<pid_t> tasks[3] = {0, 0, 0};
    std::vector<std::future<WaitResult>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(WaitAsync(*unit_, kNoLimit, &tasks[i]));
        if (i == 0) {
            ASSERT_TRUE(WaitForWaiter(board_, 0));
        } else {
            ASSERT_TRUE(test_support::BlocksInAFutex(tasks[i], 10s))
                << "waiter " << i << " never queued";
        }
    }
    // One waiter sits in the driver and two are queued, and the abort must end all three with an
    // error.
    unit_->AbortWaitingForInputEvent();
    for (auto &w : waiters) {
        const WaitResult r = w.get();
        EXPECT_NE(r.error, "") << "word " << r.word;
    }
}

// A driver that cannot cancel reads still lets Reset run when nobody waits.
TEST_F(DigitalInputEventTest, ResetWorksOnDriversWithoutCancel) {
    Build(keltsim::BoardSpec::of(keltsim::Model::Kelt2).with_driver("1.1.4.99"));
    unit_->ConfigureInputEvent(0x1);
    const uint64_t mark = sim_.log_mark();
    // Reset clears the mask and restores the debounce registers to the words that 200 ns low and
    // high with mask 0xFF give on KELT2, without sending any cancel ioctl.
    unit_->Reset();
    EXPECT_EQ(
        WritesSince(mark, board_),
        (std::vector<Write>{
            {Reg(2), 1, 0}, {Reg(6), 1, 0xFF}, {Reg(4), 1, 0x80000002}, {Reg(5), 1, 0x80000002}}));
    for (const auto &e : sim_.log_of(Op::Ioctl, board_, mark))
        EXPECT_NE(e.ioctl_nr, 5) << "cancel sent to a driver without it";
    // Reset leaves the unit unarmed.
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(10); }), kNotArmed);
}

// Only the read time-out ends the drain: a driver failure fails the configuration, unarmed.
TEST_F(DigitalInputEventTest, DriverFailureWhileDrainingIsReported) {
    // Makes reads on this board fail with EIO, so the first drain read throws instead of timing
    // out.
    sim_.inject(Fault::error(Op::Read, EIO).on_board(board_));
    const uint64_t mark = sim_.log_mark();
    const std::string error = ErrorOf([&] { unit_->ConfigureInputEvent(0x1); });
    EXPECT_NE(error.find("ZolDevice:ReadRegister(): read() failed"), std::string::npos) << error;
    // No non-zero mask may be written once the drain has failed; clearing writes of 0 are allowed.
    for (const Write &w : WritesSince(mark, board_))
        EXPECT_FALSE(w.address == Reg(2) && w.value != 0) << "mask written after the failure";
    EXPECT_EQ(ErrorOf([&] { unit_->WaitForInputEvent(10); }), kNotArmed);
    // The next configuration succeeds, so the injected fault does not outlast the failed drain.
    unit_->ConfigureInputEvent(0x1); // the next attempt works
    io_.set_inputs(board_, 0, 0x1);
    EXPECT_EQ(unit_->WaitForInputEvent(1000), 0x101u);
}

// A driver that cannot cancel keeps a read without time-out: deleting the unit gives up on it
// after the abort's attempts instead of hanging, and the waiter keeps the event device until its
// read ends, then fails; the last one out closes the event device.
TEST_F(DigitalInputEventTest, DeletingTheUnitOnADriverWithoutCancelReturnsAndTheWaiterFailsLater) {
    Build(keltsim::BoardSpec::of(keltsim::Model::Kelt2).with_driver("1.1.4.99"));
    // Kept to show that the unit's own ID differs from the event device ID, which stays issued.
    const int unitId = unit_->GetDeviceID();
    unit_->ConfigureInputEvent(0x1);
    auto waiter = WaitAsync(*unit_, kNoLimit);
    ASSERT_TRUE(WaitForWaiter(board_, 0));

    const uint64_t mark = sim_.log_mark();
    // Deleting runs on its own thread with a 10 s limit, so a hang fails the test instead of
    // blocking it.
    auto closing = std::async(std::launch::async, [this] { unit_.reset(); });
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(closed) << "deleting the unit hangs on the waiter";
    if (closed) {
        // Events disabled through the unit's handle, whose ID went back; the event device stays.
        EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{Reg(2), 1, 0}}));
        EXPECT_EQ(sim_.issued_ids(), std::vector<int>{eventId_});
        EXPECT_NE(unitId, eventId_);
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the read still waits";
        // The waiter's read is the only one pending.
        EXPECT_EQ(sim_.pending_reads().size(), 1u);
    }

    // An event the FPGA had latched ends the read: the waiter fails, nothing is written through
    // the deleted unit, and the event device closes behind it.
    const uint64_t late = sim_.log_mark();
    // Posting an event word on register 3 completes the pending read.
    sim_.post_event(board_, Reg(3), 0x101);
    EXPECT_EQ(waiter.get().error, kNotArmed);
    // get() rethrows anything the deletion threw.
    closing.get();
    EXPECT_TRUE(WritesSince(late, board_).empty());
    EXPECT_TRUE(sim_.issued_ids().empty());
    bool eventDeviceClosed = false;
    for (const auto &e : sim_.log_of(Op::Ioctl, board_, late))
        eventDeviceClosed |= e.ioctl_nr == 2 && e.device_id == eventId_;
    EXPECT_TRUE(eventDeviceClosed);
}

// On the default driver, deleting the unit ends the blocked wait with an error and returns every
// ID.
TEST_F(DigitalInputEventTest, DeletingTheUnitEndsAWait) {
    unit_->ConfigureInputEvent(0x1);
    auto waiter = WaitAsync(*unit_, kNoLimit);
    ASSERT_TRUE(WaitForWaiter(board_, 0));
    unit_.reset();
    EXPECT_NE(waiter.get().error, "");
    EXPECT_TRUE(sim_.issued_ids().empty());
}

} // namespace
