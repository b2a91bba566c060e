// TivaDevice: frames, memory access, commands and version of the PoE microcontroller link.
#include "tiva_device.h"

#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "i2c_fixture.h"
#include "version_information.h"

namespace {

using KELT_HAL::TivaDevice;
using kelt_test::ErrorOf;
using keltsim::I2cBus;
using keltsim::McuFrame;
using keltsim::Model;

// Memory address of the 4-byte status word that DoCommand polls. StatusPolls counts the frames
// that read it.
constexpr uint32_t kStatus = 0x100;

// Byte i is seed + 7·i truncated to 8 bits, so Pattern(3, 3) is {3, 10, 17}, and i = 37 with seed
// 3 gives 262, which wraps to 6. Different seeds give buffers that cannot be mistaken for each
// other in the concurrency and cross-process checks.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Writes two lowercase hex digits per byte with no separator, so {0x0a, 0xff} becomes "0aff". The
// helper process takes this form on its command line and prints it after "ok".
std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string text;
    // Room for two digits plus the NUL that snprintf always writes.
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// (command, length byte, address, argument) of the frames the microcontroller received.
struct Frame {
    uint8_t command;
    uint8_t length;
    uint32_t address;
    uint32_t argument;
    // Field-by-field equality lets EXPECT_EQ compare whole frame lists. The printer below makes a
    // mismatch readable.
    bool operator==(const Frame &o) const {
        return command == o.command && length == o.length && address == o.address &&
               argument == o.argument;
    }
};
// unsigned{} prints command and length as numbers rather than characters. Address and argument are
// printed in hex, and decimal is restored so later output is unaffected.
std::ostream &operator<<(std::ostream &out, const Frame &f) {
    return out << "{" << unsigned{f.command} << ", " << unsigned{f.length} << ", 0x" << std::hex
               << f.address << ", 0x" << f.argument << std::dec << "}";
}

// A KELT2 with its PoE board at position 0 and the board's microcontroller.
class TivaDeviceTest : public kelt_test::I2cTest {
protected:
    // Builds the board first, then records the PoE sub-hardware at position 0 under it, then
    // attaches a simulated microcontroller at that position. board_ keeps the simulator's board
    // index for the frame and memory queries below.
    void SetUp() override {
        I2cTest::SetUp();
        board_ = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
        AddSubHardware(NUV::HWT_KELT2_POETOE, 0, NUV::HWT_KELT2, 0, 0, board_);
        i2c_.add_mcu(board_, 0);
    }

    // Converts each frame the simulated microcontroller logged into a comparable Frame. It fails
    // the test, without stopping it, on any frame the simulator marked invalid, so a malformed
    // frame cannot pass by matching fields alone.
    std::vector<Frame> Frames() const {
        std::vector<Frame> frames;
        for (const McuFrame &f : i2c_.mcu_frames(board_, 0)) {
            EXPECT_TRUE(f.valid) << keltsim::to_string(f);
            frames.push_back({f.command, f.length, f.address, f.argument});
        }
        return frames;
    }
    // The status polls (alternate reads of the 4-byte status word) among the frames.
    size_t StatusPolls() const {
        // Counts the command-2, length-3 reads of the four status bytes. This separates the polls
        // from the command frame in the DoCommand tests.
        size_t polls = 0;
        for (const Frame &f : Frames())
            polls += (f == Frame{2, 3, kStatus, 4});
        return polls;
    }

    int board_ = 0;
};

TEST_F(TivaDeviceTest, OpensTheLinkUnderTheBoardAndControllerMutexes) {
    {
        // Constructing the link takes one use of each mutex. Leaving the scope drops both to zero,
        // and no device ID is issued for the link at any point.
        TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
        EXPECT_EQ(MutexUseCount("TivaNode", 0, NUV::HWT_KELT2_POETOE, 0), 1u);
        EXPECT_EQ(MutexUseCount("CtrlTarget", 0, NUV::HWT_KELT2, 0), 1u);
        // 0x66 is the address of the microcontroller at position 0. Position 1 is checked in the
        // next test but one.
        EXPECT_EQ(tiva.GetI2CAddress(), 0x66);
    }
    EXPECT_EQ(MutexUseCount("TivaNode", 0, NUV::HWT_KELT2_POETOE, 0), 0u);
    // The constructor needs a microcontroller sub-type. HWT_KELT2 is the board type itself, so
    // construction throws before taking a mutex or a device ID.
    EXPECT_EQ(MutexUseCount("CtrlTarget", 0, NUV::HWT_KELT2, 0), 0u);
    EXPECT_TRUE(sim_.issued_ids().empty());
}

TEST_F(TivaDeviceTest, RefusesBoardsWithoutAMicrocontroller) {
    EXPECT_EQ(ErrorOf([] { TivaDevice tiva(NUV::HWT_KELT2, 0); }),
              "TivaDevice::TivaDevice> Invalid device SubType/Index!");
    EXPECT_TRUE(sim_.issued_ids().empty());
    EXPECT_EQ(MutexUseCount("TivaNode", 0, NUV::HWT_KELT2, 0), 0u);
}

// The board at position 1 behind a DRC0 answers at 0x67 on the DRC0's full master.
TEST_F(TivaDeviceTest, AddressesTheMicrocontrollerByPosition) {
    // PoE boards sit at positions 0 and 1 behind the DRC0, but only position 1 gets a
    // microcontroller. The byte can therefore only come from the addressed one.
    const int drc0 = AddBoard(Model::Drc0, NUV::HWT_DRC0);
    AddSubHardware(NUV::HWT_PCIE_POETOE, 0, NUV::HWT_DRC0, 0, 0, drc0);
    AddSubHardware(NUV::HWT_PCIE_POETOE, 1, NUV::HWT_DRC0, 0, 1, drc0);
    i2c_.add_mcu(drc0, 1);
    i2c_.set_mcu_memory(drc0, 1, 0x40, {0x5E});
    TivaDevice tiva(NUV::HWT_PCIE_POETOE, 1);
    const uint64_t mark = sim_.log_mark();
    uint8_t byte = 0;
    tiva.ReadMem(0x40, &byte, 1);
    EXPECT_EQ(byte, 0x5E);
    // Compared with the position-0 traces in this file, the first step is 0x1CE instead of 0x1CC.
    // The other steps carry the read frame and its one-byte reply.
    EXPECT_EQ(Selects(drc0, kFullMaster, mark),
              (std::vector<uint32_t>{0x1CE, 0x201, 0x203, 0x240, 0x200, 0xA01, 0x5CF, 0xECF}));
}

// Full chunks make 257-byte frames: 253 data bytes after command, length and address.
TEST_F(TivaDeviceTest, WriteMemSplitsIntoFramesOf253Bytes) {
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    // 600 bytes split as 253 + 253 + 94. The frames go to 0x1000, 0x1000 + 253 = 0x10FD and 0x10FD
    // + 253 = 0x11FA, and each length byte is two more than its data count (255, 255, 96).
    const std::vector<uint8_t> data = Pattern(600, 3);
    const uint64_t mark = sim_.log_mark();
    tiva.WriteMem(0x1000, data.data(), data.size());

    EXPECT_EQ(Frames(), (std::vector<Frame>{
                            {3, 255, 0x1000, 253}, {3, 255, 0x10FD, 253}, {3, 96, 0x11FA, 94}}));
    EXPECT_EQ(i2c_.mcu_memory(board_, 0, 0x1000, 600), data);
    // One address step and one step per frame byte, the last of each frame with a stop.
    const std::vector<uint32_t> steps = Selects(board_, kFullMaster, mark);
    // A full frame is one address step plus 257 byte steps, 258 in all. The last frame is one step
    // plus 94 + 4 = 99.
    ASSERT_EQ(steps.size(), 258u + 258u + 99u);
    // The address step comes first. Then come command 3, length 0xFF, and address 0x1000 as the
    // bytes 0x00 and 0x10, low byte first.
    EXPECT_EQ(std::vector<uint32_t>(steps.begin(), steps.begin() + 5),
              (std::vector<uint32_t>{0x1CC, 0x203, 0x2FF, 0x200, 0x210}));
    // Index 0 is the address step, so index 257 is the first frame's last byte step: data[252],
    // sent with the stop.
    EXPECT_EQ(steps[257], 0xA00u | data[252]);
    EXPECT_EQ(steps.back(), 0xA00u | data[599]);
}

TEST_F(TivaDeviceTest, ReadMemSplitsIntoFramesOf255Bytes) {
    // 256 bytes need two read frames: 255 bytes at 0x0300, then the remaining 1 at 0x0300 + 255 =
    // 0x03FF. Read frames carry length byte 3 and put the byte count in the argument.
    const std::vector<uint8_t> data = Pattern(256, 9);
    i2c_.set_mcu_memory(board_, 0, 0x0300, data);
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    std::vector<uint8_t> read(256);
    tiva.ReadMem(0x0300, read.data(), read.size());
    EXPECT_EQ(read, data);
    EXPECT_EQ(Frames(), (std::vector<Frame>{{1, 3, 0x0300, 255}, {1, 3, 0x03FF, 1}}));

    i2c_.clear_mcu_frames(board_, 0);
    // The fourth argument true switches to command 2, the alternate read that the status polls
    // also use.
    tiva.ReadMem(0x0300, read.data(), 4, true);
    EXPECT_EQ(Frames(), (std::vector<Frame>{{2, 3, 0x0300, 4}}));
}

TEST_F(TivaDeviceTest, RefusesNullBuffersAndEmptyRangesBeforeAnyRequest) {
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    // 300 bytes, so a buffer that is too small is never what makes a case fail.
    uint8_t buffer[300] = {};
    struct Case {
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {[&] { tiva.WriteMem(0, nullptr, 1); }, "TivaDevice:WriteMem() Invalid args!"},
        {[&] { tiva.WriteMem(0, buffer, 0); }, "TivaDevice:WriteMem() Invalid args!"},
        {[&] { tiva.ReadMem(0, nullptr, 1); }, "TivaDevice:ReadMem() Invalid args!"},
        {[&] { tiva.ReadMem(0, buffer, 0); }, "TivaDevice:ReadMem() Invalid args!"},
        {[&] { tiva.Internal_CommandWrite(3, buffer, 0); },
         "TivaDevice:CommandWrite() Invalid args!"},
        {[&] { tiva.Internal_CommandWrite(3, buffer, 256); },
         "TivaDevice:CommandWrite() Invalid args!"},
        {[&] { tiva.Internal_CommandWrite(3, nullptr, 4); },
         "TivaDevice:CommandWrite() Invalid args!"},
        {[&] { tiva.Internal_WriteToTivaNByte(1, nullptr); },
         "TivaDevice:Internal_WriteToTivaNByte() Invalid args!"},
        {[&] { tiva.Internal_ReadFromTivaNByte(1, nullptr); },
         "TivaDevice:ReadFromTivaNByte() Invalid args!"},
    };
    // Each bad call must throw its own text and cause no register traffic, so the arguments are
    // checked before anything reaches the bus. CommandWrite refuses both 0 and 256 bytes, as well
    // as a null buffer.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf(c.call), c.text);
        EXPECT_EQ(RegisterTraffic(mark), 0u);
    }
}

// I2C failures of the link pass through unchanged.
TEST_F(TivaDeviceTest, PassesLinkFailuresThrough) {
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    uint8_t buffer[4] = {};
    // The NACK on 0x66 breaks the next transfer, and the wrong sync byte breaks the one after. The
    // third read succeeds, so neither fault outlasts the call it broke and the same handle keeps
    // working.
    i2c_.nack_address(board_, I2cBus::full(), 0x66);
    EXPECT_EQ(ErrorOf([&] { tiva.ReadMem(0, buffer, 4); }),
              "IICHelperDevice::WNByte_FullFPGA('Write Adr') IIC Error!");
    i2c_.inject_wrong_sync(board_, 0, 0x00);
    EXPECT_EQ(ErrorOf([&] { tiva.ReadMem(0, buffer, 4); }),
              "IICHelperDevice::RNByte_FullFPGA() Transfer is broken!");
    EXPECT_NO_THROW(tiva.ReadMem(0, buffer, 4));
}

struct VersionCase {
    const char *text;
    uint32_t number;
    uint8_t major, minor, patch;
};

TEST_F(TivaDeviceTest, GetMCUVersionReadsFiveDigitsAsHundreds) {
    // The number is the decimal value of at most five characters, times 100. "999999" reads 99999,
    // giving 9999900, which splits as 9.99.99. Leading spaces are skipped, and reading stops at a
    // non-digit ("12a45" gives 12, so 1200 and patch 12). "-1", letters and empty text give 0.
    const VersionCase cases[] = {
        {"10001", 1000100, 1, 0, 1}, {"1", 100, 0, 0, 1},
        {"10100", 1010000, 1, 1, 0}, {"999999", 9999900, 9, 99, 99},
        {"abc", 0, 0, 0, 0},         {"", 0, 0, 0, 0},
        {"-1", 0, 0, 0, 0},          {" 12", 1200, 0, 0, 12},
        {"12a45", 1200, 0, 0, 12},
    };
    // Byte 29 of the microcontroller memory becomes specialfeatureid. In every case buildnumber is
    // reset from 7 to 0, and the date fields become 0 and "?".
    i2c_.set_mcu_memory(board_, 0, 29, {0x05});
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        i2c_.set_mcu_version(board_, 0, c.text);
        KELT_HAL::VersionInformation v;
        v.buildnumber = 7;
        tiva.GetMCUVersion(v);
        EXPECT_EQ(v.versionnumber, c.number);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patchlevel, c.patch);
        EXPECT_EQ(v.buildnumber, 0);
        EXPECT_EQ(v.specialfeatureid, 5u);
        EXPECT_EQ(v.compiledatecode, 0u);
        EXPECT_EQ(v.compiledate, "?");
    }
    // GetMCUVersion starts with a six-byte read at address 0.
    EXPECT_EQ(Frames().front(), (Frame{1, 3, 0, 6}));
}

// The restart command is framed and not polled.
TEST_F(TivaDeviceTest, RestartIsSentWithoutPolling) {
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    const uint64_t mark = sim_.log_mark();
    // Command 50 goes out as a frame with a four-byte argument and no status poll follows it. The
    // simulator counts one restart.
    tiva.DoCommand(50, 0);
    // After the first step, the low bytes are 0x32 (command 50), 0x04 (the length) and four zero
    // argument bytes, the last sent with the stop.
    EXPECT_EQ(Selects(board_, kFullMaster, mark),
              (std::vector<uint32_t>{0x1CC, 0x232, 0x204, 0x200, 0x200, 0x200, 0xA00}));
    EXPECT_EQ(Frames(), (std::vector<Frame>{{50, 4, 0, 0}}));
    EXPECT_EQ(i2c_.mcu_restarts(board_, 0), 1u);
}

// A command runs while the status reads busy; the argument travels least significant byte first.
TEST_F(TivaDeviceTest, DoCommandPollsUntilDone) {
    // Three busy status reads and then a done one make four polls after the command frame. Taking
    // at least 30 ms shows that DoCommand sleeps between polls instead of spinning.
    i2c_.set_mcu_busy_reads(board_, 0, 3);
    const std::vector<uint8_t> block = Pattern(0x4000, 1);
    i2c_.set_mcu_flash(board_, 0, 0x8000, block);
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    const uint64_t mark = sim_.log_mark();
    const auto start = std::chrono::steady_clock::now();
    // Command 20 with 0x8000 makes the simulated firmware copy 0x4000 bytes of flash from 0x8000
    // into the memory window at 0x1000, which is checked at the end.
    tiva.DoCommand(20, 0x8000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    const std::vector<uint32_t> steps = Selects(board_, kFullMaster, mark);
    ASSERT_GE(steps.size(), 7u);
    // After command 0x14 and length 4, the argument 0x8000 travels as 00 80 00 00, least
    // significant byte first.
    EXPECT_EQ(std::vector<uint32_t>(steps.begin(), steps.begin() + 7),
              (std::vector<uint32_t>{0x1CC, 0x214, 0x204, 0x200, 0x280, 0x200, 0xA00}));
    EXPECT_EQ(Frames(), (std::vector<Frame>{{20, 4, 0, 0x8000},
                                            {2, 3, kStatus, 4},
                                            {2, 3, kStatus, 4},
                                            {2, 3, kStatus, 4},
                                            {2, 3, kStatus, 4}}));
    EXPECT_EQ(i2c_.mcu_memory(board_, 0, 0x1000, 0x4000), block);
}

TEST_F(TivaDeviceTest, DoCommandGivesUpAfter100BusyStatusReads) {
    // A stuck controller never leaves busy. DoCommand throws after 100 polls, taking at least 990
    // ms in all, which leaves 101 frames: the command plus 100 polls.
    i2c_.set_mcu_stuck(board_, 0, true);
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { tiva.DoCommand(10, 1); }), "TivaDevice:DoCommand() TimeOut!");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_EQ(StatusPolls(), 100u);
    EXPECT_EQ(Frames().size(), 101u);
}

TEST_F(TivaDeviceTest, DoCommandFailsAtOnceOnAnErrorStatus) {
    i2c_.set_mcu_busy_reads(board_, 0, 0);
    // Forced status 2 ends the command at the first poll with an error, without waiting out the
    // 100 polls.
    i2c_.set_mcu_forced_status(board_, 0, 2);
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    EXPECT_EQ(ErrorOf([&] { tiva.DoCommand(10, 0); }), "TivaDevice:DoCommand() Error!");
    EXPECT_EQ(StatusPolls(), 1u);
    // The firmware's own refusal (an action command that does not exist) reads the same.
    i2c_.set_mcu_forced_status(board_, 0, 0);
    EXPECT_EQ(ErrorOf([&] { tiva.DoCommand(10, 4); }), "TivaDevice:DoCommand() Error!");
    // With the forced status cleared, argument 3 names an action the simulated firmware has, so
    // the command succeeds and the action is applied.
    EXPECT_NO_THROW(tiva.DoCommand(10, 3));
    EXPECT_TRUE(i2c_.mcu_action_applied(board_, 0, 3));
}

// Two threads with links of their own never see each other's replies: each holds "TivaNode"
// from its read frame to the end of the reply.
TEST_F(TivaDeviceTest, ConcurrentReadsDoNotInterleave) {
    // Different seeds and addresses make any reply that reached the wrong thread show up as a
    // mismatch in some round.
    const std::vector<uint8_t> a = Pattern(40, 0x10), b = Pattern(40, 0x80);
    i2c_.set_mcu_memory(board_, 0, 0x2000, a);
    i2c_.set_mcu_memory(board_, 0, 0x2400, b);
    // Two separate handles on the same microcontroller, one per thread.
    TivaDevice one(NUV::HWT_KELT2_POETOE, 0), two(NUV::HWT_KELT2_POETOE, 0);
    auto reader = [](TivaDevice &tiva, uint32_t address, const std::vector<uint8_t> &expected) {
        std::vector<uint8_t> read(expected.size());
        for (int round = 0; round < 40; ++round) {
            tiva.ReadMem(address, read.data(), read.size());
            ASSERT_EQ(read, expected) << "round " << round;
        }
    };
    std::thread first(reader, std::ref(one), 0x2000, std::cref(a));
    std::thread second(reader, std::ref(two), 0x2400, std::cref(b));
    first.join();
    second.join();
}

// Memory and flash written through one process's link are read back through another's, and two
// processes polling at once keep their frames and replies together.
TEST_F(TivaDeviceTest, MemoryAndFlashAreSharedAcrossProcesses) {
    // The helper gets the type and index, then each operation with its arguments. It prints one
    // line per operation, and each line must be "ok".
    const std::string type = std::to_string(NUV::HWT_KELT2_POETOE);
    const std::vector<uint8_t> written = Pattern(300, 0x21);
    const std::vector<uint8_t> image = Pattern(64, 0x42);
    {
        kelt_test::HelperProcess helper(
            "tiva_link_helper",
            {type, "0", "write", "0x0400", Hex(written), "program", "0x4000", Hex(image)});
        EXPECT_EQ(helper.ReadLine(), "ok");
        EXPECT_EQ(helper.ReadLine(), "ok");
        EXPECT_EQ(helper.Wait(), 0);
    }
    TivaDevice tiva(NUV::HWT_KELT2_POETOE, 0);
    std::vector<uint8_t> read(written.size());
    tiva.ReadMem(0x0400, read.data(), read.size());
    EXPECT_EQ(read, written);
    // After flash at 0x4000 is loaded, the window at 0x1000 returns the image the other process
    // programmed. The byte after the 64-byte image is still 0xFF, so programming wrote no further.
    tiva.DoCommand(20, 0x4000);
    std::vector<uint8_t> window(image.size());
    tiva.ReadMem(0x1000, window.data(), window.size());
    EXPECT_EQ(window, image);
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, 0x4000 + 64, 1), std::vector<uint8_t>{0xFF});

    // The helper reads back what this process wrote at 0x0600. It then checks 0x0700 60 times
    // while this process reads 0x0600 60 times, so both processes poll at once.
    const std::vector<uint8_t> mine = Pattern(30, 0x55);
    tiva.WriteMem(0x0600, mine.data(), mine.size());
    const std::vector<uint8_t> theirs = Pattern(30, 0x99);
    i2c_.set_mcu_memory(board_, 0, 0x0700, theirs);
    kelt_test::HelperProcess helper("tiva_link_helper", {type, "0", "read", "0x0600", "30", "check",
                                                         "0x0700", Hex(theirs), "60"});
    // The first helper line carries the bytes it read at 0x0600. The last one reports 60 rounds
    // that matched.
    EXPECT_EQ(helper.ReadLine(), "ok " + Hex(mine));
    std::vector<uint8_t> again(mine.size());
    for (int round = 0; round < 60; ++round) {
        tiva.ReadMem(0x0600, again.data(), again.size());
        ASSERT_EQ(again, mine) << "round " << round;
    }
    EXPECT_EQ(helper.ReadLine(), "ok 60");
    EXPECT_EQ(helper.Wait(), 0);
}

} // namespace
