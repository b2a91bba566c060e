// What the multi-process churn runs share (the device-ID stress run and the soak): reading the
// reports of device_churn_helper workers and who holds the ID slots of a machine's registry.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "helper_process.h"
#include "keltsim.h"
#include "registry_layout.h"
#include "registry_locks.h"

namespace kelt_test::churn {

using namespace std::chrono_literals;

// Reads what a device_churn_helper started with "open-all" reports until it is ready, and
// expects that it loaded, opened at least one device of every kind and failed nowhere. Returns
// the report for further checks.
inline std::string ExpectOpensEveryDevice(HelperProcess &fresh) {
    std::string lines;
    std::string line = fresh.ReadLine(60s);
    for (; line != "ready" && line != "<eof>" && line != "<timeout>"; line = fresh.ReadLine(60s))
        lines += line + "\n";
    if (line == "<timeout>")
        lines += "<timeout>: it did not report within 60 s; " + fresh.Doing() + "\n";
    EXPECT_NE(lines.find("load 1 "), std::string::npos) << lines;
    EXPECT_NE(lines.find("failures 0\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("opened 0 "), std::string::npos) << lines;
    return lines;
}

// A temporary machine with a KELT5 carrying a digital I/O module and a camera-trigger/strobe
// module, and workers of device_churn_helper on it in one mode ("churn" or "soak").
class ChurnMachine {
protected:
    ChurnMachine() {
        const int board = machine_.add_board(
            keltsim::BoardSpec::of(keltsim::Model::Kelt5).with_fpga(1000080, 0x1804));
        machine_.set_module(board, 0, keltsim::IoModule::DigitalIo);
        machine_.set_module(board, 1, keltsim::IoModule::TriggerStrobe);
    }

    std::unique_ptr<HelperProcess> StartWorker(const char *mode,
                                               std::chrono::milliseconds duration) {
        return std::make_unique<HelperProcess>(
            "device_churn_helper",
            std::vector<std::string>{mode, std::to_string(duration.count()),
                                     std::to_string(random_())},
            machine_.env());
    }

    keltsim::Machine machine_ = keltsim::Machine::create_temporary();
    std::mt19937 random_{std::random_device{}()};
};

// Who holds each recorded ID slot of a machine's registry, asked from this process, which is not
// attached to that registry.
struct SlotHolder {
    unsigned entry;
    unsigned slot;
    int id;
    pid_t pid; // 0: nobody holds the slot's lock, its holder died
};

inline std::vector<SlotHolder> RecordedSlots(const keltsim::Machine &machine) {
    std::vector<SlotHolder> slots;
    const int fd = shm_open(machine.registry_shm_name().c_str(), O_RDWR, 0);
    if (fd < 0)
        return slots;
    void *map = mmap(nullptr, KELT_HAL::kRegistrySize, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        const auto *registry = static_cast<const KELT_HAL::SharedRegistry *>(map);
        const std::vector<RegistryLock> locks = RegistryLocks(machine.registry_shm_name());
        for (unsigned j = 0; j < KELT_HAL::kHardwareEntryCount; ++j) {
            if (!registry->hardware[j].used)
                continue;
            for (unsigned k = 0; k < KELT_HAL::kDeviceIdSlotCount; ++k) {
                const uint8_t id = registry->hardware[j].devIdSlot[k];
                if (id == KELT_HAL::kFreeDeviceIdSlot)
                    continue;
                const std::vector<pid_t> holders =
                    LockHolders(locks, KELT_HAL::DeviceIdSlotLockOffset(j, k), 1);
                slots.push_back({j, k, id, holders.empty() ? 0 : holders[0]});
            }
        }
        munmap(map, KELT_HAL::kRegistrySize);
    }
    close(fd);
    return slots;
}

// The used entries of a machine's hardware table: index, type, hardware index, present flag and
// how many ID slots each records, as "[0] type 8 index 0 present 1 slots 3".
inline std::string DescribeHardwareTable(const keltsim::Machine &machine) {
    std::string text;
    const int fd = shm_open(machine.registry_shm_name().c_str(), O_RDONLY, 0);
    if (fd < 0)
        return "(no registry)";
    void *map = mmap(nullptr, KELT_HAL::kRegistrySize, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        const auto *registry = static_cast<const KELT_HAL::SharedRegistry *>(map);
        for (unsigned j = 0; j < KELT_HAL::kHardwareEntryCount; ++j) {
            const KELT_HAL::HardwareTableEntry &entry = registry->hardware[j];
            if (!entry.used)
                continue;
            unsigned slots = 0;
            for (uint8_t id : entry.devIdSlot)
                slots += id != KELT_HAL::kFreeDeviceIdSlot;
            text += "[" + std::to_string(j) + "] type " + std::to_string(entry.hwType) + " index " +
                    std::to_string(entry.hwIndex) + " present " + std::to_string(entry.present) +
                    " slots " + std::to_string(slots) + " ";
        }
        munmap(map, KELT_HAL::kRegistrySize);
    }
    close(fd);
    return text.empty() ? "(no entry)" : text;
}

inline std::string Describe(const SlotHolder &slot) {
    return "[" + std::to_string(slot.entry) + "." + std::to_string(slot.slot) + "] ID " +
           std::to_string(slot.id) + " pid " + std::to_string(slot.pid) + " ";
}

// What the test did to the machine, in the order of the sim's log: a kill or an injected fault,
// with the log's mark when it happened.
struct RunEvent {
    uint64_t mark;
    pid_t killed; // 0: a fault
    std::string what;
};

// The driver IDs still issued to a process outside `live`, each described with what is known of
// it: the request that issued it and its holder's last requests (while the sim's log still holds
// them), and the test's kills and faults around the holder's end.
inline std::vector<std::string> IdsIssuedToTheDead(const keltsim::Machine &machine,
                                                   const std::vector<pid_t> &live,
                                                   const std::vector<RunEvent> &events = {}) {
    std::vector<std::string> found;
    std::vector<keltsim::LogEntry> log;
    for (int id : machine.issued_ids()) {
        const pid_t holder = machine.id_holder(id);
        if (std::find(live.begin(), live.end(), holder) != live.end())
            continue;
        if (log.empty())
            log = machine.log();
        std::string text = "ID " + std::to_string(id) + " issued to pid " + std::to_string(holder);
        std::vector<std::string> last;
        bool issueSeen = false;
        for (const keltsim::LogEntry &entry : log) {
            if (entry.pid != holder)
                continue;
            if (entry.op == keltsim::Op::Ioctl && entry.ioctl_nr == 3 && entry.device_id == id) {
                text += "\n  issued by " + keltsim::to_string(entry);
                issueSeen = true;
            }
            last.push_back(keltsim::to_string(entry));
        }
        if (!issueSeen)
            text += "\n  (its issue is no longer in the log)";
        for (size_t i = last.size() > 5 ? last.size() - 5 : 0; i < last.size(); ++i)
            text += "\n  holder's request " + last[i];
        const auto killed = std::find_if(events.begin(), events.end(), [&](const RunEvent &e) {
            return holder != 0 && e.killed == holder;
        });
        if (holder == 0) {
            text +=
                "\n  issued to no process: its caller was killed inside the driver's issue step";
        } else if (killed == events.end()) {
            text += "\n  not killed during the run (a worker at its end, or the fresh process)";
        } else {
            text += "\n  killed after log #" + std::to_string(killed->mark);
            for (auto e = killed - std::min<ptrdiff_t>(killed - events.begin(), 3);
                 e != events.end() && e <= killed + 1; ++e)
                text += "\n  around it: after #" + std::to_string(e->mark) + " " + e->what;
        }
        found.push_back(text);
    }
    return found;
}

// What a worker reported at the end of its run.
// A time-out on the registry's global mutex or the load semaphore: contention on a busy
// machine, not a fault.
constexpr const char kTimeout[] = "pthread_mutex_lock failed with with (110)";
// The load's text is "...semaphore\r\n error number= 110,..." with the line breaks turned into
// blanks by the worker: look for its two parts.
constexpr const char kLoadTimeout[] = "DLL_Kelt_MainInit: error waiting for named semaphore";
constexpr const char kTimedOut[] = "error number= 110,";

struct WorkerReport {
    int anchor = -1; // -1: contention kept the worker from starting
    unsigned long timeouts = 0;
    unsigned long ops = 0;
    unsigned long faults = 0;
    unsigned long waits = 0;
    std::vector<std::string> failures;
    bool complete = false;
    std::string lines;
};

// The number after "<name> " in a line of "name number" pairs; 0 when absent.
inline unsigned long Field(const std::string &line, const std::string &name) {
    const size_t at = line.find(" " + name + " ");
    return at == std::string::npos ? 0 : std::stoul(line.substr(at + name.size() + 2));
}

// A worker that reports no line within limit (generous: it only guards against a hang) is
// described as it stands: each thread's state and stack.
inline WorkerReport ReadReport(HelperProcess &worker, std::chrono::milliseconds limit = 60s) {
    WorkerReport report;
    for (;;) {
        const std::string line = worker.ReadLine(limit);
        report.lines += line + "\n";
        if (line == "ready") {
            report.complete = true;
            return report;
        }
        if (line == "<timeout>")
            report.lines += "worker " + std::to_string(worker.pid()) + " reported nothing for " +
                            std::to_string(limit.count()) + " ms; " + worker.Doing() + "\n";
        if (line == "<eof>" || line == "<timeout>")
            return report;
        if (line.rfind("anchor ", 0) == 0)
            report.anchor = std::stoi(line.substr(7));
        else if (line.rfind("fail ", 0) == 0)
            report.failures.push_back(line);
        else if (line.rfind("load 0", 0) == 0 && line.find(kTimeout) == std::string::npos &&
                 (line.find(kLoadTimeout) == std::string::npos ||
                  line.find(kTimedOut) == std::string::npos))
            report.failures.push_back(line);
        else if (line.rfind("ops ", 0) == 0) {
            report.ops = std::stoul(line.substr(4));
            report.timeouts = Field(line, "timeouts");
            report.faults = Field(line, "faults");
            report.waits = Field(line, "waits");
        }
    }
}

} // namespace kelt_test::churn
