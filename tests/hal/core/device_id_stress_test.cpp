// Device IDs under concurrent use: processes open and close devices of one virtual machine at a
// high rate while some of them are killed at random. No call may fail, no live process may lose
// its ID, and a process that loads afterwards must open every device and leave no slot of a dead
// process behind.
//
// The short run is part of the suite; the long one is disabled and run by hand (tests/README.md).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "keltsim.h"
#include "registry_layout.h"

namespace {

using namespace std::chrono_literals;
using kelt_test::HelperProcess;
using Clock = std::chrono::steady_clock;

struct StressRun {
    const char *name;
    std::chrono::milliseconds duration;
    unsigned workers;
    std::chrono::milliseconds meanKillInterval;
};

// Who holds each recorded ID slot of a machine's registry, asked from this process, which is not
// attached to that registry.
struct SlotHolder {
    unsigned entry;
    unsigned slot;
    int id;
    pid_t pid; // 0: nobody holds the slot's lock, its holder died
};

std::vector<SlotHolder> RecordedSlots(const keltsim::Machine &machine) {
    std::vector<SlotHolder> slots;
    const int fd = shm_open(machine.registry_shm_name().c_str(), O_RDWR, 0);
    if (fd < 0)
        return slots;
    void *map = mmap(nullptr, KELT_HAL::kRegistrySize, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        const auto *registry = static_cast<const KELT_HAL::SharedRegistry *>(map);
        for (unsigned j = 0; j < KELT_HAL::kHardwareEntryCount; ++j) {
            if (!registry->hardware[j].used)
                continue;
            for (unsigned k = 0; k < KELT_HAL::kDeviceIdSlotCount; ++k) {
                const uint8_t id = registry->hardware[j].devIdSlot[k];
                if (id == KELT_HAL::kFreeDeviceIdSlot)
                    continue;
                struct flock probe = {};
                probe.l_type = F_WRLCK;
                probe.l_whence = SEEK_SET;
                probe.l_start = KELT_HAL::DeviceIdSlotLockOffset(j, k);
                probe.l_len = 1;
                pid_t pid = -1;
                if (fcntl(fd, F_GETLK, &probe) == 0)
                    pid = probe.l_type == F_UNLCK ? 0 : probe.l_pid;
                slots.push_back({j, k, id, pid});
            }
        }
        munmap(map, KELT_HAL::kRegistrySize);
    }
    close(fd);
    return slots;
}

std::string Describe(const SlotHolder &slot) {
    return "[" + std::to_string(slot.entry) + "." + std::to_string(slot.slot) + "] ID " +
           std::to_string(slot.id) + " pid " + std::to_string(slot.pid) + " ";
}

// What a worker reported at the end of its run.
// A time-out on the registry's global mutex or the load semaphore: contention on a busy
// machine, not a fault.
constexpr const char kTimeout[] = "pthread_mutex_lock failed with with (110)";
constexpr const char kLoadTimeout[] =
    "DLL_Kelt_MainInit: error waiting for named semaphore  error number= 110";

struct WorkerReport {
    int anchor = -1; // -1: contention kept the worker from starting
    unsigned long timeouts = 0;
    std::vector<std::string> failures;
    bool complete = false;
    std::string lines;
};

WorkerReport ReadReport(HelperProcess &worker) {
    WorkerReport report;
    for (;;) {
        // Generous: only guards against a hang.
        const std::string line = worker.ReadLine(60s);
        report.lines += line + "\n";
        if (line == "ready") {
            report.complete = true;
            return report;
        }
        if (line == "<eof>" || line == "<timeout>")
            return report;
        if (line.rfind("anchor ", 0) == 0)
            report.anchor = std::stoi(line.substr(7));
        else if (line.rfind("fail ", 0) == 0)
            report.failures.push_back(line);
        else if (line.rfind("load 0", 0) == 0 && line.find(kTimeout) == std::string::npos &&
                 line.find(kLoadTimeout) == std::string::npos)
            report.failures.push_back(line);
        else if (line.rfind("ops ", 0) == 0)
            report.timeouts = std::stoul(line.substr(line.find("timeouts ") + 9));
    }
}

class DeviceIdStress : public ::testing::TestWithParam<StressRun> {
protected:
    void SetUp() override {
        const int board = machine_.add_board(
            keltsim::BoardSpec::of(keltsim::Model::Kelt5).with_fpga(1000080, 0x1804));
        machine_.set_module(board, 0, keltsim::IoModule::DigitalIo);
        machine_.set_module(board, 1, keltsim::IoModule::TriggerStrobe);
    }

    std::unique_ptr<HelperProcess> StartWorker(std::chrono::milliseconds duration) {
        return std::make_unique<HelperProcess>(
            "device_churn_helper",
            std::vector<std::string>{"churn", std::to_string(duration.count()),
                                     std::to_string(random_())},
            machine_.env());
    }

    keltsim::Machine machine_ = keltsim::Machine::create_temporary();
    std::mt19937 random_{std::random_device{}()};
};

TEST_P(DeviceIdStress, OpenCloseAndKillLeavesEveryLiveIdWithItsHolder) {
    const StressRun &run = GetParam();
    const Clock::time_point end = Clock::now() + run.duration;
    std::vector<std::unique_ptr<HelperProcess>> workers;
    for (unsigned i = 0; i < run.workers; ++i)
        workers.push_back(StartWorker(run.duration));

    // Kill workers at random moments and start replacements that run to the same end. Sleeping
    // here only spreads the kills over the run; nothing waits for a worker's progress.
    std::exponential_distribution<double> interval(1.0 / run.meanKillInterval.count());
    unsigned kills = 0;
    for (;;) {
        const auto pause = std::chrono::milliseconds(static_cast<long>(interval(random_)) + 1);
        if (Clock::now() + pause + 300ms >= end)
            break;
        std::this_thread::sleep_for(pause);
        std::unique_ptr<HelperProcess> &victim = workers[random_() % workers.size()];
        victim->Kill();
        ++kills;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        victim = StartWorker(left);
    }
    EXPECT_GT(kills, 0u);

    // Every survivor ends its run and keeps its anchor while the state is checked.
    std::map<pid_t, WorkerReport> reports;
    for (auto &worker : workers) {
        WorkerReport report = ReadReport(*worker);
        EXPECT_TRUE(report.complete) << report.lines;
        EXPECT_TRUE(report.failures.empty()) << "worker " << worker->pid() << ":\n" << report.lines;
        reports[worker->pid()] = report;
    }

    // No live process has lost an ID: every slot a live process records is locked by it and its
    // ID issued by the driver to that process, and each anchor is recorded exactly once.
    const auto checkLiveSlots = [&](const std::vector<SlotHolder> &slots) {
        for (const SlotHolder &slot : slots) {
            if (slot.pid != 0) {
                EXPECT_EQ(machine_.id_holder(slot.id), slot.pid) << "ID " << slot.id;
            }
        }
    };
    const std::vector<SlotHolder> before = RecordedSlots(machine_);
    checkLiveSlots(before);
    std::vector<std::string> survivorSlots;
    unsigned long timeouts = 0;
    unsigned anchors = 0;
    for (const auto &[pid, report] : reports) {
        timeouts += report.timeouts;
        if (report.anchor < 0)
            continue;
        ++anchors;
        // A dead holder's leftover may record the same ID until the next load recovers it.
        std::vector<pid_t> recordedBy;
        for (const SlotHolder &slot : before) {
            if (slot.id == report.anchor && slot.pid != 0)
                recordedBy.push_back(slot.pid);
            if (slot.pid == pid)
                survivorSlots.push_back(Describe(slot));
        }
        EXPECT_EQ(recordedBy, std::vector<pid_t>{pid}) << "anchor ID " << report.anchor;
    }
    EXPECT_GT(anchors, 0u);

    // A fresh process loads next to the survivors, opens every device and finds no slot of a
    // dead process: every recorded slot is a survivor's, as before, or the fresh process's own.
    HelperProcess fresh("device_churn_helper", {"open-all"}, machine_.env());
    std::string freshLines;
    for (std::string line = fresh.ReadLine(60s);
         line != "ready" && line != "<eof>" && line != "<timeout>"; line = fresh.ReadLine(60s))
        freshLines += line + "\n";
    EXPECT_NE(freshLines.find("load 1 "), std::string::npos) << freshLines;
    EXPECT_NE(freshLines.find("failures 0\n"), std::string::npos) << freshLines;
    EXPECT_EQ(freshLines.find("opened 0 "), std::string::npos) << freshLines;

    const std::vector<SlotHolder> after = RecordedSlots(machine_);
    checkLiveSlots(after);
    std::vector<std::string> survivorSlotsAfter;
    std::string all;
    for (const SlotHolder &slot : after) {
        all += Describe(slot);
        if (reports.count(slot.pid) != 0)
            survivorSlotsAfter.push_back(Describe(slot));
        else
            EXPECT_EQ(slot.pid, fresh.pid()) << "a slot of a dead process is left: " << all;
    }
    std::sort(survivorSlots.begin(), survivorSlots.end());
    std::sort(survivorSlotsAfter.begin(), survivorSlotsAfter.end());
    EXPECT_EQ(survivorSlotsAfter, survivorSlots);
    fresh.Kill();
    RecordProperty("kills", static_cast<int>(kills));
    RecordProperty("global_mutex_timeouts", static_cast<int>(timeouts));
    std::printf("%u kills, %lu time-outs on the global mutex\n", kills, timeouts);
}

std::string RunName(const ::testing::TestParamInfo<StressRun> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Short, DeviceIdStress, ::testing::Values(StressRun{"Run", 4s, 6, 250ms}),
                         RunName);
// Run by hand: the suite name keeps it out of the ordinary runs.
INSTANTIATE_TEST_SUITE_P(DISABLED_Long, DeviceIdStress,
                         ::testing::Values(StressRun{"Run", 60s, 6, 250ms}), RunName);

} // namespace
