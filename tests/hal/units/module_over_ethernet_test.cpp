// ModulePowerOverEthernet and ModuleTriggerOverEthernet: port blocks, action-command blocks and
// routing words as the board's microcontroller and the controller FPGA see them.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "../core/i2c_fixture.h"
#include "module_power_over_ethernet.h"
#include "module_trigger_over_ethernet.h"
#include "units/keltsim_io.h"
#include "zol_device.h"

namespace {

using KELT_HAL::ModulePowerOverEthernet;
using KELT_HAL::ModuleTriggerOverEthernet;
using kelt_test::ErrorOf;
using keltsim::McuFrame;
using keltsim::Model;
using POE = NUV::PowerOverEthernet;
using TOE = NUV::TriggerOverEthernet;

// Microcontroller address of the GlobalErrorFlags word. Both units read it when they are created,
// and CreationChecksGlobalErrorFlags stores a different value there before each construction.
constexpr uint32_t kGlobalErrorFlags = 16;
// Controller register that routing words are written to; RoutingWords keeps only writes to this
// address.
constexpr uint32_t kRoutingRegister = 0x18000000;

// (command, address or argument) of the valid frames the microcontroller received, status polls
// left out.
struct Frame {
    // Command numbers as these tests use them: 1 reads microcontroller memory, 3 writes it, 10
    // applies an action command, 11 resets one, and 2 is the status poll that Frames drops.
    uint8_t command;
    uint32_t address;
    // For reads and writes this is the byte count (4 for a word, 1 for a byte); for apply and
    // reset it is the command ID, and the address is 0.
    uint32_t argument;
    // Member-wise equality lets EXPECT_EQ compare whole vectors of frames.
    bool operator==(const Frame &o) const {
        return command == o.command && address == o.address && argument == o.argument;
    }
};
// Prints a frame when an expectation fails. The command is widened to unsigned so it shows as a
// number, and std::dec puts the stream back to decimal.
std::ostream &operator<<(std::ostream &out, const Frame &f) {
    return out << "{" << unsigned{f.command} << ", 0x" << std::hex << f.address << ", 0x"
               << f.argument << std::dec << "}";
}

// A KELT2 with its PoE board at position 0 and the board's microcontroller.
class OverEthernetTest : public kelt_test::I2cTest {
protected:
    // Builds the machine in dependency order: the KELT2 board, then the PoE board registered under
    // it at position 0, then a microcontroller on that board at position 0, where every frame and
    // memory access in these tests goes.
    void SetUp() override {
        I2cTest::SetUp();
        board_ = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
        AddSubHardware(NUV::HWT_KELT2_POETOE, 0, NUV::HWT_KELT2, 0, 0, board_);
        i2c_.add_mcu(board_, 0);
    }

    // Returns the frames the microcontroller at position received, in order, with status polls
    // removed. A frame marked invalid fails the test but is still returned, so the mismatch also
    // shows in the comparison.
    std::vector<Frame> Frames(unsigned position = 0) const {
        std::vector<Frame> frames;
        for (const McuFrame &f : i2c_.mcu_frames(board_, position)) {
            EXPECT_TRUE(f.valid) << keltsim::to_string(f);
            if (f.command == 2)
                continue; // status poll
            frames.push_back({f.command, f.address, f.argument});
        }
        return frames;
    }

    // Register writes to the routing register of board since mark.
    std::vector<uint32_t> RoutingWords(int board, uint64_t mark) const {
        // Writes that ended with an error are left out, so only words the controller accepted are
        // compared.
        std::vector<uint32_t> words;
        for (const auto &e : sim_.log_of(keltsim::Op::Write, board, mark))
            if (e.address == kRoutingRegister && e.error == 0)
                words.push_back(e.value);
        return words;
    }

    // Takes (port, flags, state, class) and hands them to the simulator in its own order (state,
    // class, flags).
    void SetPort(unsigned port, uint32_t flags, uint8_t state, uint8_t powerClass) {
        i2c_.set_poe_port(board_, 0, port, state, powerClass, flags);
    }

    int board_ = 0;
};

// --- Power-over-Ethernet ---------------------------------------------------------------------

TEST_F(OverEthernetTest, PortStateReadsTheFourPortBlocks) {
    // The second constructor argument is what GetInstanceCounterFlag returns, 7 here.
    ModulePowerOverEthernet poe(0, 7, NUV::HWT_KELT2_POETOE, 0);
    EXPECT_EQ(poe.GetDeviceType(), NUV::DT_POWER_OVER_ETHERNET);
    EXPECT_EQ(poe.GetInstanceCounterFlag(), 7u);
    ASSERT_EQ(poe.GetNumberOfPorts(), 4u);
    const POE::POE_STATE states[] = {POE::POE_STATE_OFF, POE::POE_STATE_SEARCHING,
                                     POE::POE_STATE_POWERED, POE::POE_STATE_OFF_MAXPWR};
    // Port p gets error flags p (except port 3, which gets 0x1F), state states[p] and power class
    // p + 1; port 2, for example, holds flags 2, POE_STATE_POWERED and class 3.
    for (unsigned p = 0; p < 4; ++p)
        SetPort(p, p == 3 ? 0x1F : p, static_cast<uint8_t>(states[p]), static_cast<uint8_t>(p + 1));
    // Bytes 4 of each block must not leak into the state or class.
    i2c_.set_mcu_memory(board_, 0, 0xA04, {0xEE});

    for (unsigned p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        // Cleared for each port so Frames() shows only the reads of this GetPortState call.
        i2c_.clear_mcu_frames(board_, 0);
        POE::POE_STATE state{};
        // Sentinel 99 shows up if an output is not written.
        unsigned flags = 99, powerClass = 99;
        poe.GetPortState(p, state, flags, powerClass);
        EXPECT_EQ(state, states[p]);
        EXPECT_EQ(flags, p == 3 ? 0x1Fu : p);
        EXPECT_EQ(powerClass, p + 1);
        // Each port has a 0x100-byte block at 0x800, 0x900, 0xA00 or 0xB00; the 0xEE stored above
        // is byte 4 of port 2's block.
        const uint32_t block = 0x800 + 0x100 * p;
        // One port costs three reads: the four-byte flags word at the block start, the state byte
        // at offset 5 and the class byte at offset 6. Offset 4 is never read.
        EXPECT_EQ(Frames(),
                  (std::vector<Frame>{{1, block, 4}, {1, block + 5, 1}, {1, block + 6, 1}}));
    }
}

TEST_F(OverEthernetTest, PortStateRefusesBadIndexAndBadWordsWithoutWritingOutputs) {
    ModulePowerOverEthernet poe(0, 1, NUV::HWT_KELT2_POETOE, 0);
    // Outputs are preset so the final checks show that none of the three failing calls changed
    // them.
    POE::POE_STATE state = POE::POE_STATE_SEARCHING;
    unsigned flags = 77, powerClass = 78;

    i2c_.clear_mcu_frames(board_, 0);
    // Port 4 is one past the last port and is refused before any frame is sent.
    EXPECT_EQ(ErrorOf([&] { poe.GetPortState(4, state, flags, powerClass); }),
              "ModulePowerOverEthernet:GetPortState(), PortIndex out of range!");
    EXPECT_TRUE(Frames().empty());

    // Flags 0x20 is refused, while 0x1F was accepted in the previous test.
    SetPort(1, 0x20, 2, 3);
    EXPECT_EQ(ErrorOf([&] { poe.GetPortState(1, state, flags, powerClass); }),
              "ModulePowerOverEthernet:GetPortState(), Invalid ErrorFlag!");
    // State byte 4 is refused.
    SetPort(2, 0, 4, 3);
    EXPECT_EQ(ErrorOf([&] { poe.GetPortState(2, state, flags, powerClass); }),
              "ModulePowerOverEthernet:GetPortState(), Invalid PoE_State!");
    EXPECT_EQ(state, POE::POE_STATE_SEARCHING);
    EXPECT_EQ(flags, 77u);
    EXPECT_EQ(powerClass, 78u);
}

// Bit 2 of GlobalErrorFlags is tolerated; any other bit refuses the unit (both units).
TEST_F(OverEthernetTest, CreationChecksGlobalErrorFlags) {
    // Value 4 sets only bit 2, which both units accept.
    i2c_.set_mcu_u32(board_, 0, kGlobalErrorFlags, 4);
    EXPECT_NO_THROW(ModulePowerOverEthernet(0, 1, NUV::HWT_KELT2_POETOE, 0));
    EXPECT_NO_THROW(ModuleTriggerOverEthernet(0, 1, NUV::HWT_KELT2_POETOE, 0));

    // Value 5 adds bit 0 to bit 2, so the unit is refused; the message shows the whole word in
    // hex.
    i2c_.set_mcu_u32(board_, 0, kGlobalErrorFlags, 5);
    EXPECT_EQ(ErrorOf([] { ModulePowerOverEthernet(0, 1, NUV::HWT_KELT2_POETOE, 0); }),
              "ModulePowerOverEthernet::InitInstance(), GlobalErrorFlags (0x5) must be zero!");
    // Bit 31 alone is refused too, here by the trigger unit.
    i2c_.set_mcu_u32(board_, 0, kGlobalErrorFlags, 0x80000000);
    EXPECT_EQ(ErrorOf([] { ModuleTriggerOverEthernet(0, 1, NUV::HWT_KELT2_POETOE, 0); }),
              "ModuleTriggerOverEthernet::InitInstance(), GlobalErrorFlags (0x80000000) must be "
              "zero!");
    // A refused unit leaves no mutex reference behind.
    EXPECT_EQ(MutexUseCount("TivaNode", 0, NUV::HWT_KELT2_POETOE, 0), 0u);
    // The controller's CtrlTarget mutex is released as well as the microcontroller's TivaNode one.
    EXPECT_EQ(MutexUseCount("CtrlTarget", 0, NUV::HWT_KELT2, 0), 0u);
}

// --- Trigger-over-Ethernet -------------------------------------------------------------------

TEST_F(OverEthernetTest, ConfigureActionCommandWritesKeysThenApplies) {
    ModuleTriggerOverEthernet toe(0, 3, NUV::HWT_KELT2_POETOE, 0);
    EXPECT_EQ(toe.GetDeviceType(), NUV::DT_TRIGGER_OVER_ETHERNET);
    ASSERT_EQ(toe.GetNumberOfCommands(), 4u);
    i2c_.clear_mcu_frames(board_, 0);
    // Command 1's block starts at 0x300 (command 0's at 0x200). The three keys go to offsets 0, 4
    // and 8 as four-byte writes, and only then does frame 10 apply command 1.
    toe.ConfigureActionCommand(1, 0x11223344, 0xA5A55A5A, 0xFFFF0001);
    EXPECT_EQ(Frames(),
              (std::vector<Frame>{{3, 0x300, 4}, {3, 0x304, 4}, {3, 0x308, 4}, {10, 0, 1}}));
    // Keys are stored little-endian: 0x11223344 becomes 44 33 22 11.
    EXPECT_EQ(i2c_.mcu_memory(board_, 0, 0x300, 12),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x5A, 0x5A, 0xA5, 0xA5, 0x01, 0x00,
                                    0xFF, 0xFF}));
    EXPECT_TRUE(i2c_.mcu_action_applied(board_, 0, 1));

    i2c_.clear_mcu_frames(board_, 0);
    // Reset sends only frame 11; the zero key at 0x300 afterwards comes from the microcontroller
    // acting on it, not from a write.
    toe.ResetActionCommand(1);
    EXPECT_EQ(Frames(), (std::vector<Frame>{{11, 0, 1}}));
    EXPECT_FALSE(i2c_.mcu_action_applied(board_, 0, 1));
    EXPECT_EQ(i2c_.mcu_u32(board_, 0, 0x300), 0u);
}

TEST_F(OverEthernetTest, InternalCounterReadsItsFourBytes) {
    ModuleTriggerOverEthernet toe(0, 3, NUV::HWT_KELT2_POETOE, 0);
    // The counter of command 3 sits at offset 0x14 of its block at 0x500.
    i2c_.set_mcu_u32(board_, 0, 0x514, 0x89ABCDEF);
    i2c_.clear_mcu_frames(board_, 0);
    EXPECT_EQ(toe.GetInternalCounter(3), 0x89ABCDEFu);
    EXPECT_EQ(Frames(), (std::vector<Frame>{{1, 0x514, 4}}));
}

TEST_F(OverEthernetTest, RoutingWordCarriesCodeCommandPolarityAndSource) {
    ModuleTriggerOverEthernet toe(0, 3, NUV::HWT_KELT2_POETOE, 0);
    uint64_t mark = sim_.log_mark();
    toe.ConfigureTriggerSource(2, TOE::TOE_SRC_MUX_OUT5, true);
    toe.ConfigureTriggerSource(3, TOE::TOE_SRC_MUX_OUT15, false);
    // Traced from 0x00050122: source 5 in bits 16 and up, polarity true as bit 8 (0x100), command
    // 2 in bits 4-7 (0x20) and the board's routing code 2 in bits 0-3. 0x000F0032 is source 15,
    // polarity false, command 3, code 2.
    EXPECT_EQ(RoutingWords(board_, mark), (std::vector<uint32_t>{0x00050122, 0x000F0032}));

    mark = sim_.log_mark();
    i2c_.clear_mcu_frames(board_, 0);
    // Reset sends frame 11 for each of the four commands in order, then writes one routing word
    // per command with source 0 and polarity cleared.
    toe.Reset();
    EXPECT_EQ(Frames(), (std::vector<Frame>{{11, 0, 0}, {11, 0, 1}, {11, 0, 2}, {11, 0, 3}}));
    EXPECT_EQ(RoutingWords(board_, mark), (std::vector<uint32_t>{0x02, 0x12, 0x22, 0x32}));
}

TEST_F(OverEthernetTest, OperationsRefuseBadArgumentsBeforeAnyTraffic) {
    ModuleTriggerOverEthernet toe(0, 3, NUV::HWT_KELT2_POETOE, 0);
    i2c_.clear_mcu_frames(board_, 0);
    const uint64_t mark = sim_.log_mark();
    struct Case {
        const char *text;
        std::function<void()> call;
    };
    // Command ID 4 is one past the last command for every operation; sources 16 and -1 lie outside
    // OUT0 to OUT15.
    const Case cases[] = {
        {"ModuleTriggerOverEthernet:ConfigureActionCommand(), CommandID out of range!",
         [&] { toe.ConfigureActionCommand(4, 1, 2, 3); }},
        {"ModuleTriggerOverEthernet:ResetActionCommand(), CommandID out of range!",
         [&] { toe.ResetActionCommand(4); }},
        {"ModuleTriggerOverEthernet:ConfigureTriggerSource(), CommandID out of range!",
         [&] { toe.ConfigureTriggerSource(4, TOE::TOE_SRC_MUX_OUT0, false); }},
        {"ModuleTriggerOverEthernet:GetInternalCounter(): CommandID out of range!",
         [&] { toe.GetInternalCounter(4); }},
        {"ModuleTriggerOverEthernet:ConfigureTriggerSource(), source out of range!",
         [&] { toe.ConfigureTriggerSource(0, static_cast<TOE::TOE_ACTIONCOMMAND_SOURCE>(16), 0); }},
        {"ModuleTriggerOverEthernet:ConfigureTriggerSource(), source out of range!",
         [&] { toe.ConfigureTriggerSource(0, static_cast<TOE::TOE_ACTIONCOMMAND_SOURCE>(-1), 0); }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ErrorOf(c.call), c.text);
    // Checks the raw frame list, status polls included, so a refused call sends nothing at all.
    EXPECT_TRUE(i2c_.mcu_frames(board_, 0).empty());
    EXPECT_TRUE(RoutingWords(board_, mark).empty());
}

TEST_F(OverEthernetTest, CreationRefusesOtherUnitsModelsAndPositions) {
    // Unit index 1 is refused; only index 0 exists.
    EXPECT_EQ(ErrorOf([] { ModuleTriggerOverEthernet(1, 1, NUV::HWT_KELT2_POETOE, 0); }),
              "ModuleTriggerOverEthernet:InitInstance(), Index out of range!");
    // The controller's own type is not a PoE board and is refused.
    EXPECT_EQ(ErrorOf([] { ModuleTriggerOverEthernet(0, 1, NUV::HWT_KELT2, 0); }),
              "ModuleTriggerOverEthernet:InitInstance(), Invalid HWType!");
    EXPECT_EQ(MutexUseCount("TivaNode", 0, NUV::HWT_KELT2_POETOE, 0), 0u);
}

// The FPGA routes multiplexer output 5 (connected to a signal the test drives) to command 1:
// each rising edge at the routed polarity is one action command the microcontroller sends and
// counts, while the command is applied.
TEST_F(OverEthernetTest, RoutedTriggerEdgesAdvanceTheAppliedCommandsCounter) {
    constexpr unsigned kSignal = 10;
    sim_.attach_poe(board_, 0);
    KELT_HAL::ZolDevice controller(NUV::HWT_KELT2, 0);
    controller.WriteRegister(0x13000000, (5u << 24) | kSignal); // line 5 follows the signal
    keltsim::IoSim io(sim_);
    ModuleTriggerOverEthernet toe(0, 3, NUV::HWT_KELT2_POETOE, 0);
    // Polarity false: the rising edge counts.
    toe.ConfigureTriggerSource(1, TOE::TOE_SRC_MUX_OUT5, false);
    // One rising and one falling edge, so a pulse counts once whichever edge is routed.
    const auto pulse = [&] {
        io.set_signal(board_, kSignal, true);
        io.set_signal(board_, kSignal, false);
    };

    // Command 1 is routed but not yet applied, so the edge is not counted.
    pulse(); // not applied yet: nothing is sent
    EXPECT_EQ(toe.GetInternalCounter(1), 0u);
    toe.ConfigureActionCommand(1, 0x100, 0x200, 0xFFFFFFFF);
    pulse();
    pulse();
    EXPECT_EQ(toe.GetInternalCounter(1), 2u);
    // Command 0 is not routed to the line and stays at 0.
    EXPECT_EQ(toe.GetInternalCounter(0), 0u);

    toe.ConfigureTriggerSource(1, TOE::TOE_SRC_MUX_OUT5, true); // now the falling edge counts
    io.set_signal(board_, kSignal, true);
    // After switching to true, the rising edge no longer counts; only the falling edge below does.
    EXPECT_EQ(toe.GetInternalCounter(1), 2u);
    io.set_signal(board_, kSignal, false);
    EXPECT_EQ(toe.GetInternalCounter(1), 3u);
    // The routing words leave the attachment word alone.
    EXPECT_EQ(sim_.get_register(board_, kRoutingRegister, 1), 8u);

    toe.Reset(); // cleared and routed to output 0
    pulse();
    EXPECT_EQ(toe.GetInternalCounter(1), 0u);
}

// Behind a DRC0 the board at position 1 has routing code 4 and its microcontroller at 0x67.
TEST_F(OverEthernetTest, BoardAtPositionOneUsesItsOwnCodeAndMicrocontroller) {
    const int drc0 = AddBoard(Model::Drc0, NUV::HWT_DRC0);
    // The PoE board sits at position 1 behind the DRC0, and its microcontroller is added at that
    // position.
    AddSubHardware(NUV::HWT_PCIE_POETOE, 0, NUV::HWT_DRC0, 0, 1, drc0);
    i2c_.add_mcu(drc0, 1);
    ModuleTriggerOverEthernet toe(0, 1, NUV::HWT_PCIE_POETOE, 0);
    const uint64_t mark = sim_.log_mark();
    toe.ConfigureTriggerSource(0, TOE::TOE_SRC_MUX_OUT1, false);
    // Source 1 in bits 16 and up, command 0, polarity false and routing code 4 in bits 0-3.
    EXPECT_EQ(RoutingWords(drc0, mark), (std::vector<uint32_t>{0x00010004}));
    toe.ConfigureActionCommand(0, 1, 2, 3);
    EXPECT_TRUE(i2c_.mcu_action_applied(drc0, 1, 0));
    // Command 0's block is at 0x200; its third key, 3, is at offset 8.
    EXPECT_EQ(i2c_.mcu_u32(drc0, 1, 0x208), 3u);
}

} // namespace
