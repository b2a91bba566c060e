// Forked children and the kit's locks: a child killed holding the registry's global mutex, a
// child's use of a device it inherited, children forked while the parent's threads are inside
// calls, and the signals of a thread that waits for the global mutex.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/helper_process.h"
#include "NUV_Interface.h"
#include "child_process.h"
#include "dll_kelt_main_init.h"
#include "driver_protocol.h"
#include "io_unit_fixture.h"
#include "mutex_slot.h"
#include "thread_queue.h" // and with it the hardware library's AutoCriticalSection
#include "units/keltsim_io.h"

namespace {

using namespace std::chrono_literals;

std::string LastError() {
    char text[2048];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs child in a forked child and returns what it wrote, with a note when it did not end by
// itself with status 0 within 10 s.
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
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (ssize_t n; (n = keltsim::read_within(out[0], chunk, sizeof chunk, deadline)) > 0;)
        report.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    std::string doing;
    if (keltsim::wait_child(pid, 10s, &status, &doing) == keltsim::ChildEnd::Killed)
        report += "<child did not end within 10 s and was killed; " + doing + ">\n";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "<child ended with status " + std::to_string(status) + ">\n";
    return report;
}

// A KELT5 with a digital I/O module in slot 0, recorded in the registry.
class ForkAndLocksTest : public io_test::IoUnitTest {
protected:
    void SetUp() override {
        IoUnitTest::SetUp();
        board_ = AddBoard(io_test::SpecOf(keltsim::Model::Kelt5));
        sim_.set_module(board_, 0, keltsim::IoModule::DigitalIo);
        ASSERT_TRUE(NUV::NUVSystem::CreateInstance(&system_)) << LastError();
    }
    void TearDown() override {
        if (system_ != nullptr)
            NUV::NUVSystem::DeleteInstance(system_);
    }

    int board_ = 0;
    NUV::NUVSystem *system_ = nullptr;
};

// A child of its own makes a system object and is killed while it holds the registry's global
// mutex (inside the driver's issue of a device ID), round after round. The child added no use of
// the mutex: its death takes none off. The parent and a process that loaded before go on with
// their calls.
TEST_F(ForkAndLocksTest, ChildrenKilledHoldingTheGlobalMutexLeaveEveryProcessItsCalls) {
    NUV::DigitalOutput *output = nullptr;
    ASSERT_TRUE(system_->OpenDevice(0, output)) << LastError();
    kelt_test::HelperProcess earlier("registry_helper", {"wait-signal", "is-open", "1", "stay"});
    ASSERT_EQ(earlier.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(earlier.ReadLine(), "waiting");
    KELT_HAL::MutexSlot *global = KELT_HAL::GetKeltMainInit().GlobalMutex();
    const uint32_t uses = global->useCount;

    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        const int issue = sim_.set_breakpoint(keltsim::BreakAt::IoctlAnswered, board_,
                                              KELT_HAL::driver::kIoctlNewDeviceId & 0xFF);
        const pid_t child = fork();
        if (child == 0) {
            NUV::NUVSystem *own = nullptr;
            bool open = false;
            for (;;)
                if (!NUV::NUVSystem::CreateInstance(&own) ||
                    !own->IsOpen(NUV::DT_DIGITAL_OUTPUT, 0, open))
                    _exit(1);
        }
        ASSERT_GT(child, 0);
        const pid_t held = sim_.wait_for_breakpoint(issue, 10000ms);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        sim_.release_breakpoint(issue);
        ASSERT_EQ(held, child) << "the child did not reach the issue of its device ID";

        bool open = false;
        ASSERT_TRUE(system_->IsOpen(NUV::DT_DIGITAL_OUTPUT, 0, open)) << LastError();
        EXPECT_TRUE(open);
        ASSERT_TRUE(output->Set(0x01)) << LastError();
        EXPECT_EQ(global->useCount, uses);
    }
    kill(earlier.pid(), SIGUSR1);
    EXPECT_EQ(earlier.ReadLine(), "ok 0");
    EXPECT_TRUE(system_->CloseDevice(output));
}

// A child's call on a device it inherited is refused before it takes the device's mutex, which
// stays its parent's: here a thread of the parent holds every device mutex meanwhile, and another
// waits for an input event, and the child's calls still end at once with the refusal (its wait
// does not queue behind the parent's waiter, which no thread of the child would ever finish).
TEST_F(ForkAndLocksTest, AChildsUseOfAnInheritedDeviceTakesNoLockOfItsParent) {
    NUV::DigitalInput *input = nullptr;
    NUV::Multiplexer *mux = nullptr;
    ASSERT_TRUE(system_->OpenDevice(0, input)) << LastError();
    ASSERT_TRUE(system_->OpenDevice(0, mux)) << LastError();
    ASSERT_TRUE(input->ConfigureInputEvent(0x0001)) << LastError();
    keltsim::IoSim io(sim_);
    std::thread waiting([input] {
        unsigned word = 0;
        input->WaitForInputEvent(10000, word);
    });
    ASSERT_TRUE(io.wait_for_input_waiter(board_, 0, 5s));

    std::mutex lock;
    std::condition_variable changed;
    bool held = false, done = false;
    std::thread holder([&] {
        std::vector<KELT_HAL::MutexSlot *> slots;
        for (KELT_HAL::MutexSlot &slot : registry_->mutexSlots)
            if (slot.useCount > 0 && std::strcmp(slot.name, KELT_HAL::kGlobalMutexName) != 0) {
                KELT_HAL::AtomicGetMutex(&slot, 1000);
                slots.push_back(&slot);
            }
        std::unique_lock<std::mutex> hold(lock);
        held = true;
        changed.notify_all();
        changed.wait(hold, [&] { return done; });
        for (KELT_HAL::MutexSlot *slot : slots)
            KELT_HAL::AtomicReleaseMutex(slot);
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return held; });
    }

    const std::string refusal = "the device belongs to the parent process; a forked child must "
                                "open its own";
    const std::string report = InForkedChild([&] {
        std::string lines;
        const auto step = [&](const char *what, bool done) {
            lines += std::string(what) + (done ? " refused" : " " + LastError()) + "\n";
        };
        step("debounce", !input->ConfigureDebounceTime(100, 100) && EndsWith(LastError(), refusal));
        step("connect", !mux->ConnectOutput(4, NUV::Multiplexer::MUX_SRC_ON) &&
                            EndsWith(LastError(), refusal));
        unsigned word = 0;
        step("wait", !input->WaitForInputEvent(200, word) && EndsWith(LastError(), refusal));
        return lines;
    });
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        changed.notify_all();
    }
    holder.join();
    io.set_inputs(board_, 0, 0x01);
    waiting.join();
    EXPECT_EQ(report, "debounce refused\nconnect refused\nwait refused\n");
    EXPECT_TRUE(mux->ConnectOutput(4, NUV::Multiplexer::MUX_SRC_ON)) << LastError();
    EXPECT_TRUE(system_->CloseDevice(input));
    EXPECT_TRUE(system_->CloseDevice(mux));
}

// Threads of the parent fail calls (each failure writes the last-error text under its lock), ask
// whether devices are open and write an output, while the main thread forks children that use
// the kit. A lock held by a parent's thread at the fork is usable in the child: every child's
// calls succeed or fail with their text.
TEST_F(ForkAndLocksTest, ChildrenForkedWhileThreadsAreInCallsUseTheKit) {
    NUV::DigitalOutput *output = nullptr;
    ASSERT_TRUE(system_->OpenDevice(0, output)) << LastError();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            bool open = false;
            while (!stop.load()) {
                output->SetBit(8, true); // out of range: fails with its text
                if (t == 0)
                    output->Set(0x01);
                if (t == 1)
                    system_->IsOpen(NUV::DT_DIGITAL_INPUT, 0, open);
            }
        });
    std::string failures;
    for (int fork = 0; fork < 50 && failures.empty(); ++fork) {
        const pid_t child = ::fork();
        if (child == 0) {
            const bool failed = !output->SetBit(8, true) &&
                                LastError() == "KeltDigitalOutput::SetBit(): Index out of range!";
            NUV::NUVSystem *own = nullptr;
            bool open = true;
            const bool own_ok = NUV::NUVSystem::CreateInstance(&own) &&
                                own->IsOpen(NUV::DT_DIGITAL_INPUT, 0, open) && !open &&
                                NUV::NUVSystem::DeleteInstance(own);
            _exit(failed && own_ok ? 0 : 1);
        }
        int status = 0;
        std::string doing;
        if (keltsim::wait_child(child, 10s, &status, &doing) == keltsim::ChildEnd::Killed)
            failures = "child " + std::to_string(fork) + " hung; " + doing;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures =
                "child " + std::to_string(fork) + " ended with status " + std::to_string(status);
    }
    stop.store(true);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures, "");
    EXPECT_TRUE(system_->CloseDevice(output));
}

// A lock that another thread holds at a fork is free in the child; the one the forking thread
// holds (a signal handler's fork in the middle of a call) stays that thread's there, which gives it
// back. Neither aborts nor waits for a thread the child does not have.
TEST(ForkAndAutoCriticalSection, AForkedChildCanUseTheLocksItsParentsThreadsHeld) {
    KELT_HAL::AutoCriticalSection byOther, byForking;
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, done = false;
    std::thread other([&] {
        byOther.Lock();
        std::unique_lock<std::mutex> hold(lock);
        held = true;
        changed.notify_all();
        changed.wait(hold, [&] { return done; });
        byOther.UnLock();
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return held; });
    }
    byForking.Lock();
    const std::string report = InForkedChild([&] {
        try {
            byOther.Lock();
            byOther.UnLock();
            byForking.UnLock();
            byForking.Lock();
            byForking.UnLock();
            return std::string("ok");
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
    });
    byForking.UnLock();
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        changed.notify_all();
    }
    other.join();
    EXPECT_EQ(report, "ok");
}

std::atomic<bool> g_waiting{false};
std::atomic<int> g_handledWhileWaiting{0};

void OnAlarm(int) {
    if (g_waiting.load())
        g_handledWhileWaiting.fetch_add(1);
}

// Another process holds the registry's global mutex; a call waits a second for it and fails. A
// thread sends the waiting thread SIGALRM every millisecond meanwhile: its handler runs during the
// wait, not only once after it.
TEST_F(ForkAndLocksTest, SignalsAreHandledWhileACallWaitsForTheGlobalMutex) {
    KELT_HAL::MutexSlot *global = KELT_HAL::GetKeltMainInit().GlobalMutex();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        KELT_HAL::AtomicGetMutex(global, 5000);
        (void)!write(ready[1], "h", 1);
        for (;;)
            pause();
    }
    char byte = 0;
    ASSERT_EQ(keltsim::read_within(ready[0], &byte, 1, std::chrono::steady_clock::now() + 10s), 1);

    struct sigaction action = {}, previous = {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    const pthread_t waiter = pthread_self();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load()) {
            pthread_kill(waiter, SIGALRM);
            std::this_thread::sleep_for(1ms);
        }
    });
    g_waiting.store(true);
    std::string what = "no error";
    try {
        KELT_HAL::AtomicCreateMutex(1, 0, KELT_HAL::CreateMutexName("TrigGen", 9).c_str());
    } catch (const std::runtime_error &e) {
        what = e.what();
    }
    g_waiting.store(false);
    stop.store(true);
    sender.join();
    sigaction(SIGALRM, &previous, nullptr);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    EXPECT_EQ(what, "AtomicGetMutex: pthread_mutex_lock failed with with (110)");
    // Held for the whole wait, the signals would be handled once, after it.
    EXPECT_GE(g_handledWhileWaiting.load(), 2);
}

} // namespace
