// Soak: processes open, use and close every kind of device of one virtual machine at random while
// some of them are SIGKILLed in mid-call and the virtual driver injects faults. No call may fail
// other than with an injected fault, no wait may hang, and once every worker is dead the next
// process to load opens and uses every device, finds no ID slot, open key or locked mutex of a
// dead process in the registry, and leaves no driver ID issued to a dead process.
//
// The suite runs it for a few seconds; scripts/soak.sh runs it longer. Bounds come from the
// environment: KELT_SOAK_SECONDS (default 5), KELT_SOAK_WORKERS (4), KELT_SOAK_MAX_KILLS (1000).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "churn_run.h"
#include "helper_process.h"
#include "keltsim.h"
#include "registry_layout.h"
#include "registry_locks.h"

namespace {

using namespace std::chrono_literals;
using kelt_test::HelperProcess;
using namespace kelt_test::churn;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNewDeviceIdRequest = 3; // the driver request that issues a device ID

unsigned long Setting(const char *name, unsigned long fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

// What the registry holds after the next process loaded, seen from this process (not attached).
struct RegistryLeftovers {
    unsigned staleOpenKeys = 0;     // non-zero key whose lock nobody holds
    std::vector<pid_t> keyHolders;  // holders of locked open keys
    unsigned deadLockedMutexes = 0; // named slots whose holder died holding them
    unsigned busyMutexes = 0;       // named slots held by a live process
};

RegistryLeftovers InspectRegistry(const keltsim::Machine &machine) {
    RegistryLeftovers found;
    const int fd = shm_open(machine.registry_shm_name().c_str(), O_RDWR, 0);
    if (fd < 0)
        return found;
    void *map = mmap(nullptr, KELT_HAL::kRegistrySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        auto *registry = static_cast<KELT_HAL::SharedRegistry *>(map);
        const std::vector<kelt_test::RegistryLock> locks =
            kelt_test::RegistryLocks(machine.registry_shm_name());
        for (unsigned i = 0; i < KELT_HAL::kOpenKeyCount; ++i) {
            if (registry->openKey[i] == 0)
                continue;
            const std::vector<pid_t> holders =
                kelt_test::LockHolders(locks, KELT_HAL::OpenKeyLockOffset(i), 4);
            if (holders.empty())
                ++found.staleOpenKeys;
            else
                found.keyHolders.insert(found.keyHolders.end(), holders.begin(), holders.end());
        }
        for (KELT_HAL::MutexSlot &slot : registry->mutexSlots) {
            if (slot.useCount == 0 || slot.name[0] == '\0')
                continue;
            const int locked = pthread_mutex_trylock(slot.Mutex());
            if (locked == EOWNERDEAD) {
                ++found.deadLockedMutexes;
                pthread_mutex_consistent(slot.Mutex()); // as the library's next lock would
            } else if (locked != 0) {
                ++found.busyMutexes;
                continue;
            }
            pthread_mutex_unlock(slot.Mutex());
        }
        munmap(map, KELT_HAL::kRegistrySize);
    }
    close(fd);
    return found;
}

class Soak : public ::testing::Test, protected ChurnMachine {
protected:
    std::unique_ptr<HelperProcess> StartWorker(std::chrono::milliseconds duration) {
        return ChurnMachine::StartWorker("soak", duration);
    }

    // One fault of a random kind, carrying ENOLINK, for the next one to three requests; returns
    // what it was.
    std::string InjectFault() {
        const unsigned times = 1 + random_() % 3;
        keltsim::Fault fault;
        switch (random_() % 4) {
        case 0:
            fault = keltsim::Fault::error(keltsim::Op::Write, ENOLINK, times);
            break;
        case 1:
            fault = keltsim::Fault::error(keltsim::Op::Read, ENOLINK, times);
            break;
        case 2: // a new device ID refused
            fault = keltsim::Fault::error(keltsim::Op::Ioctl, ENOLINK, times).on_ioctl(3);
            break;
        default:
            fault = keltsim::Fault::error(keltsim::Op::Open, ENOLINK, times);
            break;
        }
        machine_.inject(fault);
        return std::string("fault on ") + keltsim::op_name(fault.op) +
               (fault.ioctl_nr >= 0 ? " " + std::to_string(fault.ioctl_nr) : "") + " for " +
               std::to_string(times) + " request(s)";
    }
};

TEST_F(Soak, KillsAndDriverFaultsLeaveNothingOfTheDeadBehind) {
    const auto duration = std::chrono::seconds(Setting("KELT_SOAK_SECONDS", 5));
    const unsigned workerCount = static_cast<unsigned>(Setting("KELT_SOAK_WORKERS", 4));
    const unsigned long maxKills = Setting("KELT_SOAK_MAX_KILLS", 1000);
    const Clock::time_point end = Clock::now() + duration;
    std::vector<std::unique_ptr<HelperProcess>> workers;
    for (unsigned i = 0; i < workerCount; ++i)
        workers.push_back(
            StartWorker(std::chrono::duration_cast<std::chrono::milliseconds>(duration)));

    // Every ~100 ms a kill (and a replacement that runs to the same end) or a driver fault.
    // Sleeping only spreads them over the run; nothing waits for a worker's progress.
    std::exponential_distribution<double> interval(1.0 / 100);
    unsigned long kills = 0;
    unsigned long faultsInjected = 0;
    std::vector<RunEvent> events; // for the account of an ID left behind
    for (;;) {
        const auto pause = std::chrono::milliseconds(static_cast<long>(interval(random_)) + 1);
        if (Clock::now() + pause + 300ms >= end)
            break;
        std::this_thread::sleep_for(pause);
        if (random_() % 2 == 0 || kills >= maxKills) {
            events.push_back({machine_.log_mark(), 0, InjectFault()});
            ++faultsInjected;
            continue;
        }
        std::unique_ptr<HelperProcess> &victim = workers[random_() % workers.size()];
        const pid_t victimPid = victim->pid();
        victim->Kill();
        events.push_back(
            {machine_.log_mark(), victimPid, "kill of pid " + std::to_string(victimPid)});
        ++kills;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        victim = StartWorker(left);
    }
    EXPECT_GT(kills, 0u);

    // Every survivor ends its run (no wait hung) without a failure of its own.
    unsigned long ops = 0, faultsHit = 0, waits = 0, timeouts = 0;
    for (auto &worker : workers) {
        const WorkerReport report = ReadReport(*worker);
        EXPECT_TRUE(report.complete) << report.lines;
        EXPECT_TRUE(report.failures.empty()) << "worker " << worker->pid() << ":\n" << report.lines;
        ops += report.ops;
        faultsHit += report.faults;
        waits += report.waits;
        timeouts += report.timeouts;
    }
    EXPECT_GT(ops, 0u);
    // Now all of them die: every process that ever used the machine is dead.
    for (auto &worker : workers)
        worker->Kill();
    machine_.clear_faults();

    // The next process loads, opens and uses every device.
    HelperProcess fresh("device_churn_helper", {"open-all"}, machine_.env());
    const std::string freshLines = ExpectOpensEveryDevice(fresh);
    const size_t opened = freshLines.find("opened ");
    ASSERT_NE(opened, std::string::npos) << freshLines;
    const std::string openedLine =
        freshLines.substr(opened, freshLines.find('\n', opened) - opened);
    unsigned got = 0, listed = 0;
    ASSERT_EQ(std::sscanf(openedLine.c_str(), "opened %u of %u", &got, &listed), 2) << openedLine;
    EXPECT_EQ(got, listed) << "a device stayed unusable:\n" << freshLines;

    // No ID slot is left to a dead process: every recorded one is the fresh process's.
    std::string all;
    for (const SlotHolder &slot : RecordedSlots(machine_))
        all += Describe(slot);
    for (const SlotHolder &slot : RecordedSlots(machine_))
        EXPECT_EQ(slot.pid, fresh.pid()) << "an ID slot of a dead process is left: " << all;

    // No open key is marked by a dead process (the fresh one closed its devices again), and no
    // named mutex is held: a slot a dead process held is recovered by the next lock, counted.
    const RegistryLeftovers left = InspectRegistry(machine_);
    for (pid_t holder : left.keyHolders)
        EXPECT_EQ(holder, fresh.pid()) << "an open key is marked by another process";
    EXPECT_EQ(left.busyMutexes, 0u) << "a named mutex is held with every worker dead";

    // The driver issues IDs to the fresh process only: every ID of a dead process was given
    // back when it loaded.
    const std::vector<std::string> deadIds = IdsIssuedToTheDead(machine_, {fresh.pid()}, events);
    for (const std::string &id : deadIds)
        ADD_FAILURE() << "a driver ID is still issued to a dead process: " << id
                      << "\nhardware table: " << DescribeHardwareTable(machine_);
    fresh.Kill();

    std::printf("soak: %ld s, %u workers, %lu operations, %lu kills, %lu faults injected "
                "(%lu calls failed with one), %lu waits, %lu global-mutex time-outs\n"
                "afterwards: %u stale open keys (unlocked), %u mutexes recovered from a dead "
                "holder, %zu driver IDs still issued to dead processes\n",
                static_cast<long>(duration.count()), workerCount, ops, kills, faultsInjected,
                faultsHit, waits, timeouts, left.staleOpenKeys, left.deadLockedMutexes,
                deadIds.size());
    RecordProperty("operations", static_cast<int>(ops));
    RecordProperty("kills", static_cast<int>(kills));
    RecordProperty("faults_injected", static_cast<int>(faultsInjected));
}

// A worker that does not report in time is shown as it stands: each of its threads with its
// state and its user-space stack, down to the call it waits in. Here a worker is held inside the
// driver's answer to its first request for a device ID.
TEST_F(Soak, AWorkerThatDoesNotReportIsShownWithEachThreadsStateAndStack) {
    const int held = machine_.set_breakpoint(keltsim::BreakAt::IoctlAnswered, keltsim::kAnyBoard,
                                             kNewDeviceIdRequest);
    std::unique_ptr<HelperProcess> worker = StartWorker(5s);
    ASSERT_EQ(machine_.wait_for_breakpoint(held, 30s), worker->pid());

    const WorkerReport report = ReadReport(*worker, 1s);
    machine_.release_breakpoint(held);
    EXPECT_FALSE(report.complete);
    const std::string pid = std::to_string(worker->pid());
    EXPECT_NE(report.lines.find("worker " + pid + " reported nothing for 1000 ms"),
              std::string::npos)
        << report.lines;
    EXPECT_NE(report.lines.find("thread " + pid + " (device_churn_he) state "), std::string::npos)
        << report.lines;
    EXPECT_EQ(report.lines.find("no user-space stacks"), std::string::npos) << report.lines;
    // Its stack, from the driver request it is held in up to the worker's own code.
    const size_t request = report.lines.find(" in ioctl (");
    const size_t caller = report.lines.find(" in main (");
    EXPECT_NE(request, std::string::npos) << report.lines;
    EXPECT_NE(caller, std::string::npos) << report.lines;
    EXPECT_LT(request, caller) << report.lines;
}

} // namespace
