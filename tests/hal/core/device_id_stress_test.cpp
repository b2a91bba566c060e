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

#include "churn_run.h"
#include "helper_process.h"
#include "keltsim.h"
#include "registry_layout.h"

namespace {

using namespace std::chrono_literals;
using kelt_test::HelperProcess;
using namespace kelt_test::churn;
using Clock = std::chrono::steady_clock;

struct StressRun {
    const char *name;
    std::chrono::milliseconds duration;
    unsigned workers;
    std::chrono::milliseconds meanKillInterval;
};

class DeviceIdStress : public ::testing::TestWithParam<StressRun>, protected ChurnMachine {
protected:
    std::unique_ptr<HelperProcess> StartWorker(std::chrono::milliseconds duration) {
        return ChurnMachine::StartWorker("churn", duration);
    }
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
    const std::string freshLines = ExpectOpensEveryDevice(fresh);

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
    // Nor does the driver still issue an ID to a dead process.
    std::vector<pid_t> live{fresh.pid()};
    for (const auto &report : reports)
        live.push_back(report.first);
    for (const std::string &id : IdsIssuedToTheDead(machine_, live))
        ADD_FAILURE() << "a driver ID is still issued to a dead process: " << id;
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
