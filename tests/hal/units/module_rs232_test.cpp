// ModuleRs232 against the virtual controller: baud-rate words, transmit words, reads ended by
// data, time-out and abort, and a blocked reader beside a writer.
#include "module_rs232.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/helper_process.h"
#include "io_unit_fixture.h"
#include "units/keltsim_periphery.h"

namespace {

using namespace std::chrono_literals;
using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::ModuleRs232;

// As a time-out this means no limit: such reads wait until data arrives or they are cancelled. It
// is also the time-out the unit puts on each register request.
constexpr unsigned kNoLimit = 0xFFFFFFFF;

// Outcome of one Read: the bytes the unit reported as received, the error text from ErrorOf ("<no
// exception>" when nothing was thrown) and how long the call took.
struct ReadResult {
    std::string bytes;
    std::string error;
    std::chrono::milliseconds took{};
};

// Reads into a buffer with guard bytes behind the count asked for.
ReadResult Read(ModuleRs232 &port, unsigned count, unsigned timeoutMs) {
    ReadResult result;
    // Eight guard bytes of 0xEE behind the count asked for reveal any write past it.
    std::vector<unsigned char> buffer(count + 8, 0xEE);
    unsigned received = 0;
    const auto start = std::chrono::steady_clock::now();
    result.error = ErrorOf([&] { port.ReadNByte(count, &received, buffer.data(), timeoutMs); });
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Bytes are kept up to received even when the call threw, so partial data after an error is
    // visible.
    result.bytes.assign(buffer.begin(), buffer.begin() + received);
    for (size_t i = count; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xEE) << "byte " << i << " behind the buffer was written";
    return result;
}

// Fetches the device API's last error text for assertion messages.
std::string LastError() {
    char text[2048];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

class Rs232Test : public io_test::IoUnitTest {
protected:
    // Each test starts with one KELT5 CL board; tests that need another model add or replace it.
    void SetUp() override {
        IoUnitTest::SetUp();
        board_ = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5Cl));
    }

    // Periphery simulator on the same machine; it plays the far end of the serial ports.
    keltsim::PeripherySim periphery_{sim_};
    int board_ = 0;
};

TEST_F(Rs232Test, BaudRateWordsPerModelAndPort) {
    struct Row {
        keltsim::Model model;
        NUV::eHardwareType type;
    };
    const Row models[] = {{keltsim::Model::Kelt2Cl, NUV::HWT_KELT2_CL},
                          {keltsim::Model::PcieCl, NUV::HWT_PCIE_CL},
                          {keltsim::Model::Kelt5Cl, NUV::HWT_KELT5_CL}};
    for (const Row &model : models) {
        // Each model gets a fresh machine, so its board index and write log start over.
        sim_.reset();
        board_ = AddBoard(keltsim::BoardSpec::of(model.model));
        for (unsigned port : {0u, 1u}) {
            SCOPED_TRACE(std::string(keltsim::model_name(model.model)) + " port " +
                         std::to_string(port));
            // Configuration register of the port: 0x06000000 for port 0, 0x0A000000 for port 1.
            const uint32_t configuration = port == 0 ? 0x06000000 : 0x0A000000;
            ModuleRs232 unit(port, 0, model.type, 0);
            const uint64_t mark = sim_.log_mark();
            // Three accepted rates in turn; their words are checked below in the same order.
            unit.ConfigureBaudRate(115200);
            unit.ConfigureBaudRate(9600);
            unit.ConfigureBaudRate(921600);
            // Both bounds are inclusive: 9600 and 921600 pass, while 9599, 921601 and 0 are
            // refused. Only three writes appear, so refused calls write nothing.
            for (unsigned baud : {9599u, 921601u, 0u})
                EXPECT_EQ(ErrorOf([&] { unit.ConfigureBaudRate(baud); }),
                          "ModuleRs232:ConfigureBaudRate(), baudrate must be from 9600 to 921600!");
            EXPECT_EQ(WritesSince(mark, board_),
                      (std::vector<Write>{{configuration, 1, 0x108404},
                                          {configuration, 1, 0x10C807},
                                          {configuration, 1, 0x108401}}));
        }
        // The unit for port 1 was destroyed at the end of the inner loop and left its
        // configuration at 0x200000.
        EXPECT_EQ(periphery_.rs232_configuration(board_, 1), 0x200000u) << "closed when deleted";
    }
    // Only ports 0 and 1 exist.
    EXPECT_EQ(ErrorOf([] { ModuleRs232 unit(2, 0, NUV::HWT_KELT5_CL, 0); }),
              "ModuleRs232::ModuleRs232() Invalid device SubType/Index!");
}

TEST_F(Rs232Test, DataNeedsAConfiguredPortAndABuffer) {
    ModuleRs232 unit(0, 0, NUV::HWT_KELT5_CL, 0);
    unsigned received = 0;
    unsigned char buffer[4];
    // Every data call is refused until ConfigureBaudRate has succeeded.
    EXPECT_EQ(ErrorOf([&] { unit.ReadNByte(1, &received, buffer, 10); }),
              "ModuleRs232:ReadNByte(), ConfigureBaudRate() must be called previously!");
    EXPECT_EQ(ErrorOf([&] { unit.WriteNByte(1, buffer); }),
              "ModuleRs232:WriteNByte(), ConfigureBaudRate() must be called previously!");
    EXPECT_EQ(ErrorOf([&] { unit.GetNumberOfBytesAvailable(); }),
              "ModuleRs232:GetNumberOfBytesAvailable(), ConfigureBaudRate() must be called "
              "previously!");
    unit.ConfigureBaudRate(115200);
    // A null count pointer or a null data buffer is refused.
    EXPECT_EQ(ErrorOf([&] { unit.ReadNByte(1, nullptr, buffer, 10); }),
              "ModuleRs232::ReadNByte(): Invalid file buffer!");
    EXPECT_EQ(ErrorOf([&] { unit.ReadNByte(1, &received, nullptr, 10); }),
              "ModuleRs232::ReadNByte(): Invalid file buffer!");
    EXPECT_EQ(ErrorOf([&] { unit.WriteNByte(1, nullptr); }),
              "ModuleRs232::WriteNByte(): Invalid file buffer!");
    const uint64_t mark = sim_.log_mark();
    // received starts at 7, so the check shows a zero-byte read sets it to 0. It returns without
    // any register read, even with no time limit.
    received = 7;
    unit.ReadNByte(0, &received, buffer, kNoLimit);
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(sim_.log_of(keltsim::Op::Read, board_, mark).empty());
}

TEST_F(Rs232Test, WritesGoOutInWordsOfThreeBytes) {
    ModuleRs232 unit(1, 0, NUV::HWT_KELT5_CL, 0);
    unit.ConfigureBaudRate(115200);
    const uint64_t mark = sim_.log_mark();
    const unsigned char data[] = {0x41, 0x42, 0x43, 0x44};
    // Four bytes to port 1 become two requests on its transmit address. The first has 'A', 'B',
    // 'C' in bits 8-31 and 2 in the low byte; the second has 'D' in bits 8-15 and 0 in the low
    // byte. The low byte is the byte count minus one.
    unit.WriteNByte(4, data);
    const auto reads = sim_.log_of(keltsim::Op::Read, board_, mark);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].address, 0x0A100000u);
    EXPECT_EQ(reads[0].select, 0x43424102u);
    EXPECT_EQ(reads[1].select, 0x00004400u);
    // Transmit requests carry no time limit.
    EXPECT_EQ(reads[1].timeout_ms, kNoLimit);
    EXPECT_EQ(periphery_.rs232_take_sent(board_, 1), "ABCD");
}

TEST_F(Rs232Test, ReadEndsWhenTheBytesAreThere) {
    ModuleRs232 unit(0, 0, NUV::HWT_KELT5_CL, 0);
    unit.ConfigureBaudRate(115200);
    // The periphery reports how many bytes it queued for the port to receive.
    ASSERT_EQ(periphery_.rs232_send(board_, 0, "hello"), 5u);
    unsigned available = 0;
    EXPECT_NO_THROW(available = unit.GetNumberOfBytesAvailable());
    EXPECT_EQ(available, 5u);
    const uint64_t mark = sim_.log_mark();
    const ReadResult r = Read(unit, 5, 1000);
    EXPECT_EQ(r.error, "<no exception>");
    EXPECT_EQ(r.bytes, "hello");
    // Requests: three bytes then two, each with the 483 ms slice (8 ns cycles).
    const auto reads = sim_.log_of(keltsim::Op::Read, board_, mark);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].address, 0x07000000u);
    // The select word holds the slice in 8 ns cycles in the low bits (483 ms × 125000 = 60375000,
    // below 2^28) and the byte count in bits 28 and up. At most three bytes go per request, so
    // five bytes take three then two.
    EXPECT_EQ(reads[0].select, 483u * 125000u + (3u << 28));
    EXPECT_EQ(reads[1].select, 483u * 125000u + (2u << 28));
    // The register request itself has no time limit; the slice in the select word bounds each
    // wait.
    EXPECT_EQ(reads[0].timeout_ms, kNoLimit);

    // A reader without a time limit gets bytes that arrive later.
    auto reader = std::async(std::launch::async, [&] { return Read(unit, 4, kNoLimit); });
    // Waits until the reader is blocked in the port before sending, so the bytes arrive after the
    // read started.
    ASSERT_TRUE(periphery_.wait_for_rs232_reader(board_, 0, 5s));
    periphery_.rs232_send(board_, 0, "late");
    const ReadResult late = reader.get();
    EXPECT_EQ(late.error, "<no exception>");
    EXPECT_EQ(late.bytes, "late");
}

TEST_F(Rs232Test, ReadEndsAtItsTimeOut) {
    ModuleRs232 unit(0, 0, NUV::HWT_KELT5_CL, 0);
    unit.ConfigureBaudRate(115200);
    const ReadResult nothing = Read(unit, 5, 300);
    EXPECT_EQ(nothing.error, "ModuleRs232:ReadNByte(), TimeOut!");
    // With nothing received, the read throws TimeOut after at least its 300 ms.
    EXPECT_GE(nothing.took, 300ms);
    EXPECT_LT(nothing.took, 5s);

    periphery_.rs232_send(board_, 0, "ab");
    // When fewer bytes than asked have come by the time-out, there is no error: the two bytes are
    // returned and the call still takes the full time-out.
    const ReadResult some = Read(unit, 5, 300);
    EXPECT_EQ(some.error, "<no exception>");
    EXPECT_EQ(some.bytes, "ab");
    EXPECT_GE(some.took, 300ms);
}

TEST_F(Rs232Test, AnswersAreTakenOldestFirstAndNeverBeyondTheCount) {
    ModuleRs232 unit(0, 0, NUV::HWT_KELT5_CL, 0);
    unit.ConfigureBaudRate(115200);
    sim_.set_blocking(board_, 0x07000000);
    // The unit now waits for answers on its receive address; each posted word answers one request.
    sim_.post_event(board_, 0x07000000, 0x41424302); // two bytes: 0x42, 0x43
    EXPECT_EQ(Read(unit, 2, 1000).bytes, "BC");
    // An answer with three bytes to a request for one: only the oldest reaches the buffer.
    sim_.post_event(board_, 0x07000000, 0x41424303);
    // Of the three bytes in 0x41424303, the oldest sits in bits 24-31 ('A'). The one-byte read
    // gets only that, and Read's guard bytes show nothing went past the count.
    const ReadResult one = Read(unit, 1, 1000);
    EXPECT_EQ(one.error, "<no exception>");
    EXPECT_EQ(one.bytes, "A");
}

TEST_F(Rs232Test, ReadIsAbortedFromAnotherThread) {
    ModuleRs232 unit(0, 0, NUV::HWT_KELT5_CL, 0);
    unit.ConfigureBaudRate(115200);
    auto reader = std::async(std::launch::async, [&] { return Read(unit, 4, kNoLimit); });
    ASSERT_TRUE(periphery_.wait_for_rs232_reader(board_, 0, 5s));
    // Exactly one blocked reader is cancelled.
    EXPECT_EQ(periphery_.cancel_rs232_reads(board_, 0), 1);
    const ReadResult aborted = reader.get();
    // The abort surfaces as an error raised in ZolDevice:ReadRegister(), with no bytes reported.
    EXPECT_NE(aborted.error.find("ZolDevice:ReadRegister()"), std::string::npos) << aborted.error;
    EXPECT_TRUE(aborted.bytes.empty());
    // The port works on.
    periphery_.rs232_send(board_, 0, "ok");
    // After the abort the port still receives.
    EXPECT_EQ(Read(unit, 2, 1000).bytes, "ok");
}

TEST_F(Rs232Test, BlockedReaderDoesNotHoldUpAWriter) {
    ModuleRs232 unit(0, 0, NUV::HWT_KELT5_CL, 0);
    unit.ConfigureBaudRate(115200);
    auto reader = std::async(std::launch::async, [&] { return Read(unit, 3, kNoLimit); });
    ASSERT_TRUE(periphery_.wait_for_rs232_reader(board_, 0, 5s));
    // The writer changes the baud rate and sends while the reader is still blocked on the same
    // unit.
    auto writer = std::async(std::launch::async, [&] {
        unit.ConfigureBaudRate(9600);
        const unsigned char data[] = {'p', 'i', 'n', 'g'};
        unit.WriteNByte(4, data);
    });
    // The 10 s bound makes a writer that waits for the reader fail the test instead of hanging it.
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready)
        << "the writer waited for the reader";
    writer.get();
    EXPECT_EQ(periphery_.rs232_take_sent(board_, 0), "ping");
    // The write did not end the read; it is still waiting for incoming bytes.
    EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout);
    periphery_.rs232_send(board_, 0, "pong");
    // The reader asked for three bytes, so of "pong" it gets "pon".
    EXPECT_EQ(reader.get().bytes, "pon");
}

TEST_F(Rs232Test, FacadeSendsAndReceives) {
    // The façade's traffic is checked on port 0 of board_, the KELT5 CL added in SetUp.
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5)); // the grabber's main controller
    NUV::Rs232 port;
    ASSERT_TRUE(port.Open(0)) << LastError();
    ASSERT_TRUE(port.ConfigureBaudRate(115200));
    const unsigned char line[] = "hello\n";
    ASSERT_TRUE(port.WriteNByte(6, line));
    EXPECT_EQ(periphery_.rs232_take_sent(board_, 0), "hello\n");
    periphery_.rs232_send(board_, 0, "world\n");
    unsigned char buffer[16] = {};
    unsigned received = 0;
    // Asks for 16 bytes with a 300 ms limit and succeeds with the six that came.
    ASSERT_TRUE(port.ReadNByte(sizeof buffer, received, buffer, 300));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), received), "world\n");
    // A null buffer makes the façade return false instead of throwing.
    EXPECT_FALSE(port.ReadNByte(1, received, nullptr, 10));
    EXPECT_TRUE(port.Close());
    // Close leaves port 0 at the same 0x200000 configuration as deleting a unit.
    EXPECT_EQ(periphery_.rs232_configuration(board_, 0), 0x200000u);
}

} // namespace

namespace {

// The periphery tool bridges a pseudo-terminal and port 0: what a terminal types reaches a
// reader, what the port sends appears on the terminal.
TEST_F(Rs232Test, PseudoTerminalCarriesBytesBothWays) {
    ModuleRs232 unit(0, 0, NUV::HWT_KELT5_CL, 0);
    unit.ConfigureBaudRate(115200);
    // Starts the periphery tool, which bridges port 0 of board_ to a new pseudo-terminal; its
    // first output line is the terminal's path.
    kelt_test::HelperProcess tool("keltsim_periphery",
                                  {"pty", sim_.dir(), std::to_string(board_), "0"});
    const std::string name = tool.ReadLine();
    ASSERT_EQ(name.rfind("/dev/", 0), 0u) << "the tool printed no terminal: " << tool.Doing();
    const int terminal = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << name;
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    // Raw mode stops the terminal from echoing, collecting lines or translating characters, so
    // bytes pass unchanged both ways.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);

    ASSERT_EQ(write(terminal, "typed", 5), 5);
    EXPECT_EQ(Read(unit, 5, 5000).bytes, "typed");
    const unsigned char answer[] = {'o', 'k', '\n'};
    unit.WriteNByte(3, answer);
    std::string shown;
    pollfd p{terminal, POLLIN, 0};
    // Reads until three bytes have come, each wait bounded by 5 s, and stops on a time-out, error
    // or end of file.
    while (shown.size() < 3 && poll(&p, 1, 5000) > 0) {
        char buffer[16];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;
        shown.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(shown, "ok\n");
    close(terminal);
    // The tool is stopped with SIGTERM and must exit with status 0.
    kill(tool.pid(), SIGTERM);
    EXPECT_EQ(tool.Wait(), 0);
}

} // namespace
