// The digital I/O units and the multiplexer through the device API: system objects, facades,
// open marks within and across processes, and events seen by another process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/helper_process.h"
#include "NUV_Interface.h"
#include "child_process.h"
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

// A child made by fork() acts for itself only. Closing the devices it inherited, or deleting the
// inherited system object, gives back nothing of the parent's: its open marks, its driver IDs
// (of the units and of the system's control device) and its mutex uses stay, the parent's output
// stays open and usable, and other processes stay refused. An inherited device refuses to be used.
// Devices of its own the child opens, uses and holds as a process of its own: they go when it
// ends.
struct ForkCase {
    const char *name;
    bool closeDevices; // CloseDevice on the inherited devices before the system is deleted
};

void PrintTo(const ForkCase &c, std::ostream *os) { *os << c.name; }

class IoDeviceApiForkTest : public IoDeviceApiTest,
                            public ::testing::WithParamInterface<ForkCase> {};

// Runs child in a forked child and returns what it wrote (one line per step).
std::string InForkedChild(const std::function<std::string()> &child) {
    int out[2];
    if (pipe(out) != 0)
        return "<pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const std::string report = child();
        (void)!write(out[1], report.data(), report.size());
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char chunk[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (ssize_t n; (n = keltsim::read_within(out[0], chunk, sizeof chunk, deadline)) > 0;)
        report.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    std::string doing;
    if (keltsim::wait_child(pid, std::chrono::seconds(10), &status, &doing) ==
        keltsim::ChildEnd::Killed)
        report += "<child did not end within 10 s and was killed; " + doing + ">\n";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "<child ended with status " + std::to_string(status) + ">\n";
    return report;
}

TEST_P(IoDeviceApiForkTest, ChildActsForItselfOnly) {
    NUV::NUVSystem *system = nullptr;
    ASSERT_TRUE(NUV::NUVSystem::CreateInstance(&system)) << LastError();
    NUV::DigitalOutput *output = nullptr;
    NUV::Multiplexer *mux = nullptr;
    ASSERT_TRUE(system->OpenDevice(0, output)) << LastError();
    ASSERT_TRUE(system->OpenDevice(0, mux)) << LastError();
    ASSERT_TRUE(output->Set(0x01)) << LastError();
    const std::vector<int> parentIds = sim_.issued_ids();
    ASSERT_FALSE(parentIds.empty());
    const auto mutexUses = [this] {
        std::vector<uint32_t> uses;
        for (const KELT_HAL::MutexSlot &slot : registry_->mutexSlots)
            uses.push_back(slot.useCount);
        return uses;
    };
    const std::vector<uint32_t> parentUses = mutexUses();

    const std::string refused =
        "TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by another "
        "process.";
    const std::string inherited = "ZolDevice:WritePacket(): the device belongs to the parent "
                                  "process; a forked child must open its own";
    const std::string report = InForkedChild([&] {
        std::string lines;
        const auto step = [&lines](const char *what, bool done) {
            lines += std::string(what) + (done ? " ok" : " failed: " + LastError()) + "\n";
        };
        step("use inherited", !output->Set(0x02) && LastError() == inherited);
        if (GetParam().closeDevices) {
            step("close output", system->CloseDevice(output));
            step("close mux", system->CloseDevice(mux));
        }
        step("delete system", NUV::NUVSystem::DeleteInstance(system));
        step("mutex uses kept", mutexUses() == parentUses);

        NUV::NUVSystem *own = nullptr;
        step("own system", NUV::NUVSystem::CreateInstance(&own));
        NUV::DigitalOutput *parents = nullptr;
        step("parent's output refused", !own->OpenDevice(0, parents) && LastError() == refused);
        NUV::DigitalInput *input = nullptr;
        unsigned value = 0;
        step("own input used and closed",
             own->OpenDevice(0, input) && input->Get(value) && own->CloseDevice(input));
        // Ends holding its input (opened again) and its system.
        step("own input held", own->OpenDevice(0, input));
        return lines;
    });
    std::string expected = "use inherited ok\n";
    if (GetParam().closeDevices)
        expected += "close output ok\nclose mux ok\n";
    expected += "delete system ok\nmutex uses kept ok\nown system ok\nparent's output refused ok\n"
                "own input used and closed ok\nown input held ok\n";
    EXPECT_EQ(report, expected);

    // The parent's IDs are all still issued to it, and its devices still its own.
    for (int id : parentIds)
        EXPECT_EQ(sim_.id_holder(id), getpid()) << "ID " << id << " given back and issued again";
    EXPECT_TRUE(output->Set(0x05)) << LastError();
    EXPECT_EQ(io_.outputs(board_, 0), 0x05);
    EXPECT_TRUE(mux->ConnectOutput(4, NUV::Multiplexer::MUX_SRC_ON)) << LastError();
    for (NUV::eDeviceType type : {NUV::DT_DIGITAL_OUTPUT, NUV::DT_MULTIPLEXER}) {
        SCOPED_TRACE(type);
        kelt_test::HelperProcess other("io_unit_helper", {"hold", std::to_string(type), "0"});
        EXPECT_EQ(other.ReadLine(), "failed: " + refused);
    }

    // What the child held of its own went with it: its input is free, and the next process to
    // load has given its IDs back.
    kelt_test::HelperProcess next("io_unit_helper",
                                  {"hold", std::to_string(NUV::DT_DIGITAL_INPUT), "0"});
    EXPECT_EQ(next.ReadLine(), "open");
    for (int id : sim_.issued_ids()) {
        const pid_t holder = sim_.id_holder(id);
        EXPECT_TRUE(holder == getpid() || holder == next.pid()) << "ID " << id << " of " << holder;
    }

    EXPECT_TRUE(system->CloseDevice(output)) << LastError();
    EXPECT_TRUE(system->CloseDevice(mux)) << LastError();
    EXPECT_TRUE(NUV::NUVSystem::DeleteInstance(system));
}

INSTANTIATE_TEST_SUITE_P(ChildActions, IoDeviceApiForkTest,
                         ::testing::Values(ForkCase{"ClosesTheDevicesAndDeletesTheSystem", true},
                                           ForkCase{"DeletesTheSystemOnly", false}),
                         [](const ::testing::TestParamInfo<ForkCase> &info) {
                             return info.param.name;
                         });

// A child opens the output that its parent has closed since the fork, so the output is the
// child's own; then it closes the copy of the output it inherited. That close gives back nothing,
// the child's own mark neither: the child still drives the output, and another process is refused
// it until the child ends.
TEST_F(IoDeviceApiTest, ClosingAnInheritedDeviceKeepsTheChildsOwnOpen) {
    NUV::NUVSystem *system = nullptr;
    ASSERT_TRUE(NUV::NUVSystem::CreateInstance(&system)) << LastError();
    NUV::DigitalOutput *output = nullptr;
    ASSERT_TRUE(system->OpenDevice(0, output)) << LastError();

    int go[2], report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        close(report[0]);
        char byte = 0;
        std::string line = "no go\n";
        if (read(go[0], &byte, 1) == 1) {
            NUV::NUVSystem *own = nullptr;
            NUV::DigitalOutput *mine = nullptr;
            if (!NUV::NUVSystem::CreateInstance(&own) || !own->OpenDevice(0, mine))
                line = "own open failed: " + LastError() + "\n";
            else if (!system->CloseDevice(output))
                line = "inherited close failed: " + LastError() + "\n";
            else if (!mine->Set(0x03))
                line = "own output failed: " + LastError() + "\n";
            else
                line = "ok\n";
        }
        (void)!write(report[1], line.data(), line.size());
        while (read(go[0], &byte, 1) > 0) { // holds its output until the parent lets it end
        }
        _exit(0);
    }
    close(go[0]);
    close(report[1]);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(system->CloseDevice(output)) << LastError();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    std::string line;
    char byte = 0;
    while (read(report[0], &byte, 1) == 1 && byte != '\n')
        line += byte;
    EXPECT_EQ(line, "ok");
    EXPECT_EQ(io_.outputs(board_, 0), 0x03);

    kelt_test::HelperProcess other("io_unit_helper",
                                   {"hold", std::to_string(NUV::DT_DIGITAL_OUTPUT), "0"});
    EXPECT_EQ(other.ReadLine(),
              "failed: TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by "
              "another process.")
        << "two processes hold the output";
    other.Kill();

    close(go[1]); // the child ends
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(NUV::NUVSystem::DeleteInstance(system));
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
