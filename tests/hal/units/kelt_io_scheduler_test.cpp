// KeltIOScheduler against the virtual controller: capability, register words, checks, and the
// pulses the FPGA fires at counter positions.
#include "kelt_io_scheduler.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_unit_fixture.h"
#include "mutex_slot.h"
#include "units/keltsim_periphery.h"

namespace {

using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::KeltIOScheduler;
using S = NUV::IOScheduler;

// Register addresses of the scheduler block, shared by both schedulers; as the words below show,
// bits 28-31 of each word written to them select the scheduler (unit 1 gives 0x1...).
constexpr uint32_t kControl = 0xB0000000;
constexpr uint32_t kEntry = 0xB1000000;
constexpr uint32_t kDelay = 0xB2000000;
constexpr uint32_t kOnTime = 0xB3000000;

// A KELT5 whose FPGA reports 24 multiplexer lines and two schedulers.
class IOSchedulerTest : public io_test::IoUnitTest {
protected:
    // Each test starts with this one KELT5 board carrying two schedulers; tests that need another
    // model reset the simulator themselves.
    void SetUp() override {
        IoUnitTest::SetUp();
        board_ = AddBoard(io_test::SpecOf(keltsim::Model::Kelt5));
        sim_.set_io_schedulers(board_, 2);
    }
    // Counter positions at which the scheduler has fired a pulse so far, in the order they fired.
    std::vector<uint32_t> Positions(unsigned unit) const {
        std::vector<uint32_t> positions;
        for (const keltsim::SchedulerPulse &p : periphery_.scheduler_pulses(board_, unit))
            positions.push_back(p.position);
        return positions;
    }

    keltsim::PeripherySim periphery_{sim_};
    int board_ = 0;
};

// Each row sets the capability of scheduler 1 before a fresh unit is built, so the unit reads the
// word during construction; whether SetCounterFreeze throws is how the row tells an extended
// scheduler from a basic one.
TEST_F(IOSchedulerTest, CapabilityWordGivesCapacityOutputsAndFeatures) {
    struct Row {
        const char *name;
        uint32_t bits; // bits 12-27 of the capability word
        unsigned capacity;
        unsigned outputs;
        bool extended;
    };
    const Row rows[] = {
        {"no capacity: 16 entries, basic", 0x00003000, 16, 3, false},
        {"log2 10: 1024 entries, extended", 0x0A010000, 1024, 2, true},
        {"64 entries without log2: basic", 0x00402000, 64, 2, false},
        {"default of the virtual FPGA", 0, 16, 2, true},
    };
    // When SetCounterFreeze does not throw, ErrorOf yields the text "<no exception>", which the
    // extended rows expect.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        periphery_.set_scheduler_capability(board_, 1, row.bits);
        KeltIOScheduler unit(1, 0, NUV::HWT_KELT5, 0);
        EXPECT_EQ(unit.GetBufferMaxElementCount(), row.capacity);
        EXPECT_EQ(unit.GetNumberOfOutputs(), row.outputs);
        EXPECT_EQ(ErrorOf([&] { unit.SetCounterFreeze(true); }),
                  row.extended
                      ? "<no exception>"
                      : "KeltIOScheduler:SetCounterFreeze() not supported on this FPGA version!");
    }
}

TEST_F(IOSchedulerTest, ConfigurationReachesTheFpgaAtStart) {
    const uint64_t construction = sim_.log_mark();
    KeltIOScheduler unit(1, 0x77, NUV::HWT_KELT5, 0);
    EXPECT_EQ(unit.GetDeviceType(), NUV::DT_IOSCHEDULER);
    EXPECT_NE(std::string(unit.GetDeviceMutex()->name).find("DEVN:IOScheduler_DEVI:0"),
              std::string::npos)
        << unit.GetDeviceMutex()->name;
    // Stopped defaults: edge mode AB_ENCODER with direction 0, unit 1 in bits 28-31.
    const std::vector<Write> defaults{
        {kDelay, 1, 0x10000000}, {kOnTime, 1, 0x10000000}, {kControl, 1, 0x10000001}};
    // Construction writes delay, on-time and control once, in that order, each with unit 1 in the
    // top bits and otherwise defaults.
    EXPECT_EQ(WritesSince(construction, board_), defaults);

    unit.SetCompareSource(S::IO_SCHEDULER_CMP_SRC_ENCODER);
    unit.SetEncoderSource(S::IO_SCHEDULER_ENC_SRC_MUX_OUT3,
                          S::IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER);
    unit.SetEncoderDirection(S::IO_SCHEDULER_ENCODER_DIR_REVERSE);
    unit.SetTriggerSource(7, true);
    unit.SetOutputPulsTiming(100, 50);
    unit.SetAutomaticRequeueMode(true);
    // Everything set above and after this mark is only stored while the scheduler stands; the log
    // stays empty until Start.
    const uint64_t stopped = sim_.log_mark();
    unit.SetCounterFreeze(true);
    unit.SetCounterResetSource(S::IO_SCHEDULER_RST_SRC_MUX_OUT0, true, true);
    EXPECT_TRUE(WritesSince(stopped, board_).empty()) << "a stopped scheduler only stores";

    const uint64_t start = sim_.log_mark();
    unit.Start();
    const std::vector<Write> started{
        {kDelay, 1, 0x10000064}, {kOnTime, 1, 0x11000032}, {kControl, 1, 0x1E2290FA}};
    EXPECT_EQ(WritesSince(start, board_), started);
    EXPECT_TRUE(periphery_.scheduler_running(board_, 1));

    // While running, the freeze and the reset source are written at once.
    const uint64_t running = sim_.log_mark();
    unit.SetCounterFreeze(false);
    const std::vector<Write> unfrozen{
        {kDelay, 1, 0x10000064}, {kOnTime, 1, 0x11000032}, {kControl, 1, 0x1E2290F2}};
    // Freezing changes only bit 3 of the control word (0x1E2290FA with the freeze, 0x1E2290F2
    // without), yet all three words are written again, not just the control word.
    EXPECT_EQ(WritesSince(running, board_), unfrozen);

    // Another edge mode is written as mode + 2.
    unit.Reset();
    unit.SetEncoderSource(S::IO_SCHEDULER_ENC_SRC_SYNC_0_0,
                          S::IO_SCHEDULER_ENC_EDGE_MODE_A_FALLING);
    const uint64_t edge = sim_.log_mark();
    unit.Start();
    // Only the last word is checked: the control word, carrying the new edge mode, ends the writes
    // of Start.
    EXPECT_EQ(WritesSince(edge, board_).back(), (Write{kControl, 1, 0x10003000}));
}

TEST_F(IOSchedulerTest, ChecksRefuseAndChangeNothing) {
    KeltIOScheduler unit(0, 0, NUV::HWT_KELT5, 0);
    const auto cmp = [](unsigned v) { return static_cast<S::IO_SCHEDULER_CMP_SRC>(v); };
    const auto enc = [](unsigned v) { return static_cast<S::IO_SCHEDULER_ENC_SRC>(v); };
    const auto mode = [](unsigned v) { return static_cast<S::IO_SCHEDULER_ENC_EDGE_MODE>(v); };
    const auto rst = [](unsigned v) { return static_cast<S::IO_SCHEDULER_RST_SRC>(v); };
    struct Row {
        const char *name;
        std::function<void()> call;
        const char *text;
    };
    // The rows run in order on one stopped unit; a null text means the call must succeed. None of
    // them switches the compare source to ENCODER, since compare source 3 is refused, so the
    // direction rows meet the default compare source.
    const Row stopped[] = {
        {"trigger source 23 of 24 lines", [&] { unit.SetTriggerSource(23, false); }, nullptr},
        {"trigger source 24 names no line", [&] { unit.SetTriggerSource(24, false); },
         "KeltIOScheduler:SetTriggerSource() invalid source index!"},
        {"compare source 3", [&] { unit.SetCompareSource(cmp(3)); },
         "KeltIOScheduler:SetCompareSource() invalid source!"},
        {"negative compare source", [&] { unit.SetCompareSource(cmp(0xFFFFFFFF)); },
         "KeltIOScheduler:SetCompareSource() invalid source!"},
        {"MUX_OUT23 as A of the encoder mode: no B",
         [&] {
             // The AB encoder mode takes B from the line after A, and with 24 lines MUX_OUT23 has
             // none after it, while the single-edge mode below accepts the same line.
             unit.SetEncoderSource(S::IO_SCHEDULER_ENC_SRC_MUX_OUT23,
                                   S::IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER);
         },
         "KeltIOScheduler:SetEncoderSource() invalid source!"},
        {"MUX_OUT23 rising edges",
         [&] {
             unit.SetEncoderSource(S::IO_SCHEDULER_ENC_SRC_MUX_OUT23,
                                   S::IO_SCHEDULER_ENC_EDGE_MODE_A_RISING);
         },
         nullptr},
        {"encoder source 26", [&] { unit.SetEncoderSource(enc(26), mode(0)); },
         "KeltIOScheduler:SetEncoderSource() invalid source!"},
        {"edge mode 5", [&] { unit.SetEncoderSource(enc(0), mode(5)); },
         "KeltIOScheduler:SetEncoderSource() invalid mode!"},
        {"direction without the encoder compare source",
         [&] { unit.SetEncoderDirection(S::IO_SCHEDULER_ENCODER_DIR_REVERSE); },
         "KeltIOScheduler:SetEncoderDirection() can't set direction only in "
         "IO_SCHEDULER_CMP_SRC_ENCODER mode!"},
        {"direction 2",
         [&] { unit.SetEncoderDirection(static_cast<S::IO_SCHEDULER_ENCODER_DIR>(2)); },
         "KeltIOScheduler:SetEncoderDirection() invalid source!"},
        {"reset source 26", [&] { unit.SetCounterResetSource(rst(26), false, false); },
         "KeltIOScheduler:SetCounterResetSource() invalid source!"},
        {"timing just below a second", [&] { unit.SetOutputPulsTiming(1048575, 0); }, nullptr},
        {"delay of a second", [&] { unit.SetOutputPulsTiming(1048576, 0); },
         "KeltIOScheduler:SetOutputPulsTiming() delay time is to large (must be <1sec)!"},
        {"on-time of a second", [&] { unit.SetOutputPulsTiming(0, 1048576); },
         "KeltIOScheduler:SetOutputPulsTiming() delay time is to large (must be <1sec)!"},
        {"push while stopped", [&] { unit.PushValue(1, 1); },
         "KeltIOScheduler:PushValue() scheduler must be running to add a value!"},
        {"counter while stopped", [&] { unit.GetCounter(S::IO_SCHEDULER_COUNTER_TIMER); },
         "KeltIOScheduler:GetCounter() scheduler must be running to read a value!"},
        {"fill level while stopped", [&] { unit.GetBufferFillLevel(); },
         "KeltIOScheduler:GetBufferFillLevel() scheduler must be running to read a value!"},
    };
    // Each refusal must leave the write log untouched, as must each call that succeeds on a
    // stopped scheduler, which only stores.
    for (const Row &row : stopped) {
        SCOPED_TRACE(row.name);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf(row.call), row.text ? row.text : "<no exception>");
        EXPECT_TRUE(WritesSince(mark, board_).empty());
    }

    unit.Reset();
    unit.SetAutomaticRequeueMode(true);
    unit.Start();
    // Automatic requeue without a freeze makes PushValue refuse here; valid counters run from 1 to
    // 5, so 0 and 6 fall outside.
    const Row running[] = {
        {"start twice", [&] { unit.Start(); },
         "KeltIOScheduler:Start() stop/reset the unit to restart it!"},
        {"compare source", [&] { unit.SetCompareSource(S::IO_SCHEDULER_CMP_SRC_TIMER); },
         "KeltIOScheduler:SetCompareSource() scheduler must stop to configure it!"},
        {"trigger source", [&] { unit.SetTriggerSource(0, false); },
         "KeltIOScheduler:SetTriggerSource() scheduler must stop to configure it!"},
        {"encoder source", [&] { unit.SetEncoderSource(enc(0), mode(4)); },
         "KeltIOScheduler:SetEncoderSource() scheduler must stop to configure it!"},
        {"timing", [&] { unit.SetOutputPulsTiming(0, 0); },
         "KeltIOScheduler:SetOutputPulsTiming() scheduler must stop to configure it!"},
        {"requeue", [&] { unit.SetAutomaticRequeueMode(false); },
         "KeltIOScheduler:SetAutomaticRequeueMode() scheduler must stop to configure it!"},
        {"push with requeue but no freeze", [&] { unit.PushValue(1, 1); },
         "KeltIOScheduler:PushValue(), scheduler must be freezed if AutomaticRequeue on!"},
        {"counter 0", [&] { unit.GetCounter(static_cast<S::IO_SCHEDULER_COUNTER>(0)); },
         "KeltIOScheduler:GetCounter() invalid counter!"},
        {"counter 6", [&] { unit.GetCounter(static_cast<S::IO_SCHEDULER_COUNTER>(6)); },
         "KeltIOScheduler:GetCounter() invalid counter!"},
    };
    // Every row of this table must throw; unlike the stopped table, none holds a null text.
    for (const Row &row : running) {
        SCOPED_TRACE(row.name);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf(row.call), row.text);
        EXPECT_TRUE(WritesSince(mark, board_).empty());
    }
}

TEST_F(IOSchedulerTest, EntriesStayInTheirOwnScheduler) {
    KeltIOScheduler first(0, 0, NUV::HWT_KELT5, 0);
    KeltIOScheduler second(1, 0, NUV::HWT_KELT5, 0);
    first.Start();
    second.Start();
    const uint64_t mark = sim_.log_mark();
    first.PushValue(0x12345678, 1);
    // Output bits beyond the four entry bits would reach the selector (scheduler 15 or 1).
    first.PushValue(0x10, 0xFF);
    second.PushValue(0x20, 0x12);
    // Each entry word packs the position into bits 0-23 (0x12345678 keeps 0x345678), the outputs
    // into bits 24-27 and the scheduler into bits 28-31; outputs 0xFF become 0xF and 0x12 becomes
    // 0x2 in scheduler 1's word 0x12000020.
    const std::vector<Write> expected{
        {kEntry, 1, 0x01345678}, {kEntry, 1, 0x0F000010}, {kEntry, 1, 0x12000020}};
    EXPECT_EQ(WritesSince(mark, board_), expected);
    EXPECT_EQ(periphery_.scheduler_fill_level(board_, 0), 2u);
    EXPECT_EQ(periphery_.scheduler_fill_level(board_, 1), 1u);
    EXPECT_EQ(periphery_.scheduler_fill_level(board_, 15), 0u);
}

// With delay 10 and on-time 20, the entry at 100 switches its outputs on at 110 and off at 130;
// the steps below land at 105, 115 and 135 to see each phase.
TEST_F(IOSchedulerTest, TimerEntriesFireAtTheirPositionsWithTheirTiming) {
    KeltIOScheduler unit(0, 0, NUV::HWT_KELT5, 0);
    unit.SetCompareSource(S::IO_SCHEDULER_CMP_SRC_TIMER);
    unit.SetOutputPulsTiming(10, 20);
    unit.Start();
    unit.PushValue(100, 1);
    unit.PushValue(250, 2);
    unit.PushValue(400, 3);
    EXPECT_EQ(unit.GetBufferFillLevel(), 3u);

    periphery_.advance_timer(board_, 0, 105);
    EXPECT_EQ(Positions(0), (std::vector<uint32_t>{100}));
    EXPECT_EQ(periphery_.scheduler_outputs(board_, 0), 0u) << "still in the delay";
    periphery_.advance_timer(board_, 0, 10);
    EXPECT_EQ(periphery_.scheduler_outputs(board_, 0), 1u) << "on after the delay";
    periphery_.advance_timer(board_, 0, 20);
    EXPECT_EQ(periphery_.scheduler_outputs(board_, 0), 0u) << "off after the on-time";

    periphery_.advance_timer(board_, 0, 1000);
    // After a further 1000 the timer stands at 1135, past all three positions, so every entry has
    // fired in order and the buffer is empty.
    EXPECT_EQ(Positions(0), (std::vector<uint32_t>{100, 250, 400}));
    const auto pulses = periphery_.scheduler_pulses(board_, 0);
    EXPECT_EQ(pulses[1].outputs, 2u);
    EXPECT_EQ(pulses[2].outputs, 3u);
    EXPECT_EQ(pulses[2].delay_us, 10u);
    EXPECT_EQ(pulses[2].on_time_us, 20u);
    EXPECT_EQ(unit.GetBufferFillLevel(), 0u);
    // The timer counter is the sum of all advances, 105+10+20+1000; the copy holds 400, the
    // position of the last entry that fired.
    EXPECT_EQ(unit.GetCounter(S::IO_SCHEDULER_COUNTER_TIMER), 1135u);
    EXPECT_EQ(unit.GetCounter(S::IO_SCHEDULER_COUNTER_TIMER_COPY), 400u);
}

TEST_F(IOSchedulerTest, EncoderAndTriggerCountersDriveTheirEntries) {
    KeltIOScheduler unit(0, 0, NUV::HWT_KELT5, 0);
    unit.SetCompareSource(S::IO_SCHEDULER_CMP_SRC_ENCODER);
    unit.SetEncoderDirection(S::IO_SCHEDULER_ENCODER_DIR_REVERSE);
    unit.Start();
    unit.PushValue(static_cast<unsigned>(-10), 1); // 24 bits: 0xFFFFF6
    unit.PushValue(static_cast<unsigned>(-5), 2);  // not reached before the first fires
    // Counting down from 0, the counter passes -5 before it reaches -10; entries fire in queue
    // order, so when the first fires at -10 the second's position already lies behind and it never
    // fires.
    periphery_.move_encoder(board_, 0, 12);        // reverse: counts down
    EXPECT_EQ(Positions(0), (std::vector<uint32_t>{0xFFFFF6}));
    // The counter reads back as the full 32-bit -12, though entry positions keep only 24 bits.
    EXPECT_EQ(unit.GetCounter(S::IO_SCHEDULER_COUNTER_ENCODER), static_cast<unsigned>(-12));

    unit.Reset();
    unit.Start();
    unit.PushValue(1, 1);
    unit.PushValue(3, 2);
    // After Reset and Start the entries follow trigger pulses: two pulses pass position 1 but not
    // 3, and the third pulse fires the entry at 3.
    periphery_.trigger(board_, 0, 2);
    EXPECT_EQ(Positions(0), (std::vector<uint32_t>{1}));
    periphery_.trigger(board_, 0, 1);
    EXPECT_EQ(Positions(0), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(unit.GetCounter(S::IO_SCHEDULER_COUNTER_TRIGGER), 3u);
}

TEST_F(IOSchedulerTest, FullBufferReadsFullAndDropsTheNextEntry) {
    KeltIOScheduler unit(0, 0, NUV::HWT_KELT5, 0);
    unit.SetCompareSource(S::IO_SCHEDULER_CMP_SRC_TIMER);
    unit.Start();
    const unsigned capacity = unit.GetBufferMaxElementCount();
    ASSERT_EQ(capacity, 16u);
    for (unsigned i = 1; i <= capacity; ++i)
        unit.PushValue(i * 10, 1);
    // All 16 slots filled must read 16, not 0, so the fill level can tell a full buffer from an
    // empty one.
    EXPECT_EQ(unit.GetBufferFillLevel(), capacity) << "a full buffer is not empty";
    // The 17th entry (position 5) does not fit and is dropped without an error; had it been kept,
    // a pulse at 5 would have fired first.
    unit.PushValue(5, 2);
    EXPECT_EQ(unit.GetBufferFillLevel(), capacity);
    periphery_.advance_timer(board_, 0, 10 * capacity);
    EXPECT_EQ(unit.GetBufferFillLevel(), 0u);
    EXPECT_EQ(Positions(0).size(), capacity);
    EXPECT_EQ(Positions(0).back(), 10 * capacity) << "the dropped entry never fires";
}

TEST_F(IOSchedulerTest, AutomaticRequeueRepeatsTheTable) {
    KeltIOScheduler unit(0, 0, NUV::HWT_KELT5, 0);
    unit.SetCompareSource(S::IO_SCHEDULER_CMP_SRC_ENCODER);
    unit.SetEncoderSource(S::IO_SCHEDULER_ENC_SRC_SYNC_0_0, S::IO_SCHEDULER_ENC_EDGE_MODE_A_RISING);
    unit.SetAutomaticRequeueMode(true);
    // Under automatic requeue PushValue only works on a frozen scheduler, so the freeze comes
    // before the entries are pushed.
    unit.SetCounterFreeze(true);
    unit.Start();
    unit.PushValue(2, 1);
    unit.PushValue(4, 2);
    periphery_.move_encoder(board_, 0, 10);
    EXPECT_TRUE(Positions(0).empty()) << "frozen counters stand still";
    unit.SetCounterFreeze(false);
    // The frozen moves of 10 never counted, so from 0 these 4 steps pass positions 2 and 4 exactly
    // once each.
    periphery_.move_encoder(board_, 0, 4);
    EXPECT_EQ(Positions(0), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(unit.GetBufferFillLevel(), 2u) << "fired entries are queued again";
}

TEST_F(IOSchedulerTest, DestructionStopsTheScheduler) {
    {
        KeltIOScheduler unit(1, 0, NUV::HWT_KELT5, 0);
        unit.Start();
        EXPECT_TRUE(periphery_.scheduler_running(board_, 1));
    }
    // Leaving the scope destroys the unit, which stops scheduler 1 without a call to Reset.
    EXPECT_FALSE(periphery_.scheduler_running(board_, 1));
}

TEST_F(IOSchedulerTest, ModelsWithoutSchedulersAreRefused) {
    // Drops the KELT5 board from SetUp, so the KELT is the only board the constructor can find.
    sim_.reset();
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt));
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([] { KeltIOScheduler unit(0, 0, NUV::HWT_KELT, 0); }),
              "KeltIOScheduler:KeltIOScheduler() Invalid device SubType/Index!");
    EXPECT_TRUE(WritesSince(mark, board).empty());
}

TEST_F(IOSchedulerTest, FacadeReachesTheScheduler) {
    // The facade reports failure by return value instead of throwing: a second Start returns
    // false, and Close stops the scheduler it opened.
    NUV::IOScheduler scheduler;
    ASSERT_TRUE(scheduler.Open(1));
    EXPECT_TRUE(scheduler.SetCompareSource(S::IO_SCHEDULER_CMP_SRC_TIMER));
    EXPECT_TRUE(scheduler.Start());
    EXPECT_TRUE(scheduler.PushValue(7, 1));
    // Open(1) reaches scheduler 1 of the only board, so the timer advanced here is that
    // scheduler's.
    periphery_.advance_timer(board_, 1, 7);
    EXPECT_EQ(Positions(1), (std::vector<uint32_t>{7}));
    EXPECT_FALSE(scheduler.Start());
    EXPECT_TRUE(scheduler.Close());
    EXPECT_FALSE(periphery_.scheduler_running(board_, 1));
}

} // namespace
