// Helper for the device-ID stress test: opens and closes devices of the virtual machine at a high
// rate, next to other processes doing the same, some of which the test kills.
//
//   device_churn_helper churn <ms> <seed>
//       Holds one handle on the controller (the anchor) for its whole life and, for <ms>
//       milliseconds, opens and closes random devices through the device API and bare device
//       handles, checking after each step that the driver still issues the anchor's ID and each
//       bare handle's ID to this process. Then prints "anchor <id>", "ops <n> busy <n> timeouts
//       <n>", one
//       "fail <text>" per failure (at most 20), "failures <n>" and "ready", and waits to be
//       killed.
//   device_churn_helper soak <ms> <seed>
//       As churn, and each opened device is used before it is closed: digital outputs set a bit,
//       digital inputs are read and waited on (a wait must end within its time-out, give or take
//       a generous margin). The virtual driver injects faults meanwhile: a call that fails with
//       the injected error is counted as a fault ("faults <n>" on the ops line), not a failure.
//   device_churn_helper open-all
//       Opens every device the controller lists, all at once, uses each as soak does, closes
//       them again, and prints "opened <n> of <n>", one "fail <text>" per failure, "failures
//       <n>" and "ready", and waits to be killed (the system object keeps its control handle).
// A device another process holds open is busy, and a time-out on the registry's global mutex or
// the load semaphore is contention, counted apart ("timeouts <n>"); neither is a failure. The
// output starts with "load <0|1> <text>": the load's flag and text, which a load that succeeded
// leaves as it starts ("load 1 DllMain: Error!" is a worker that loaded).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "NUV_Interface.h"
#include "dll_kelt_main_init.h"
#include "keltsim.h"
#include "zol_device.h"

namespace {

constexpr size_t kMaxFailuresShown = 20;
constexpr unsigned kSetUpAttempts = 20;

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string LastError() {
    char text[2048];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    for (char *c = text; *c; ++c)
        if (*c == '\n' || *c == '\r')
            *c = ' ';
    return text;
}

// The registry's global mutex or the load semaphore not had within the operation's time limit.
bool IsTimeout(const std::string &text) {
    return text.find("pthread_mutex_lock failed with with (110)") != std::string::npos ||
           (text.find("error waiting for named semaphore") != std::string::npos &&
            text.find("error number= 110") != std::string::npos);
}

// The error the soak's driver faults carry (ENOLINK): rare enough to tell them from real ones.
constexpr int kInjectedError = ENOLINK;

bool IsInjected(const std::string &text) {
    return text.find("error number= " + std::to_string(kInjectedError)) != std::string::npos ||
           text.find(std::strerror(kInjectedError)) != std::string::npos;
}

// A wait on a digital input and how long past its time-out it may end on a busy machine.
constexpr unsigned kWaitTimeoutMs = 20;
constexpr auto kWaitMargin = std::chrono::seconds(10);

bool IsBusy(const std::string &text) {
    return text.find("already opened by another process") != std::string::npos;
}

struct Device {
    NUV::eDeviceType type;
    int index;
};

class Churn {
public:
    explicit Churn(bool soak = false) : machine_(keltsim::Machine::local()), soak_(soak) {}

    // A time-out on the global mutex or the load semaphore is contention on a busy machine,
    // counted apart;
    // everything else is a failure.
    void Fail(const std::string &text) {
        if (IsTimeout(text)) {
            ++timeouts_;
            return;
        }
        if (soak_ && IsInjected(text)) {
            ++faults_;
            return;
        }
        if (failures_.size() < kMaxFailuresShown)
            failures_.push_back(text);
        ++failureCount_;
    }

    // The system object of the controller and its devices; false after reporting a failure.
    bool Start() {
        bool created = false;
        for (unsigned attempt = 0; !created && attempt < kSetUpAttempts; ++attempt) {
            created = NUV::NUVSystem::CreateInstance(&system_);
            if (!created)
                Fail("CreateInstance: " + LastError());
        }
        if (!created)
            return false;
        NUV::DeviceInfo list[32];
        unsigned count = 0;
        if (!system_->GetDeviceInfo(list, 32, count)) {
            Fail("GetDeviceInfo: " + LastError());
            return false;
        }
        for (unsigned i = 0; i < count; ++i) {
            const NUV::eDeviceType type = list[i].GetDeviceType();
            if (!HasUnit(type))
                continue;
            for (unsigned k = 0; k < list[i].GetNumberEntities(); ++k)
                devices_.push_back({type, static_cast<int>(k)});
        }
        if (!system_->GetHardwareType(hwType_)) {
            Fail("GetHardwareType: " + LastError());
            return false;
        }
        return true;
    }

    // Device types listed for which this build has no unit yet are left out.
    bool HasUnit(NUV::eDeviceType type) {
        NUV::iDevice *opened = nullptr;
        if (system_->OpenDevice(type, 0, &opened)) {
            system_->CloseDevice(opened);
            return true;
        }
        return LastError().find("Invalid device type") == std::string::npos;
    }

    // A bare handle's ID must be issued by the driver to this process.
    void CheckOwnId(KELT_HAL::ZolDevice &handle, const char *what) {
        const int id = handle.GetDeviceID();
        const pid_t holder = machine_.id_holder(id);
        if (holder != getpid())
            Fail(std::string(what) + " ID " + std::to_string(id) + " is held by process " +
                 std::to_string(holder));
    }

    void Run(std::chrono::milliseconds duration, unsigned seed) {
        std::mt19937 random(seed);
        std::unique_ptr<KELT_HAL::ZolDevice> anchor;
        for (unsigned attempt = 0; !anchor && attempt < kSetUpAttempts; ++attempt) {
            try {
                anchor = std::make_unique<KELT_HAL::ZolDevice>(hwType_, 0);
            } catch (const std::exception &e) {
                Fail(std::string("anchor: ") + e.what());
            }
        }
        if (!anchor)
            return;
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            ++ops_;
            if (random() % 4 == 0)
                BareHandle();
            else
                OpenAndClose(devices_[random() % devices_.size()]);
            CheckOwnId(*anchor, "anchor");
        }
        Say("anchor " + std::to_string(anchor->GetDeviceID()));
        anchor.release(); // kept until the process is killed
    }

    void OpenAndClose(const Device &device) {
        NUV::iDevice *opened = nullptr;
        if (!system_->OpenDevice(device.type, device.index, &opened)) {
            const std::string text = LastError();
            if (IsBusy(text))
                ++busy_;
            else
                Fail("open " + std::to_string(device.type) + " " + std::to_string(device.index) +
                     ": " + text);
            return;
        }
        if (soak_)
            Use(opened);
        if (!system_->CloseDevice(opened))
            Fail("close: " + LastError());
    }

    // One call on an opened device of the kinds that have a simple one.
    void Use(NUV::iDevice *device) {
        if (auto *output = dynamic_cast<NUV::DigitalOutput *>(device)) {
            if (!output->SetBit(0, (ops_ & 1) != 0))
                Fail("SetBit: " + LastError());
        } else if (auto *input = dynamic_cast<NUV::DigitalInput *>(device)) {
            unsigned levels = 0;
            if (!input->Get(levels))
                Fail("Get: " + LastError());
            if (!input->ConfigureInputEvent(0xFF)) {
                Fail("ConfigureInputEvent: " + LastError());
                return;
            }
            unsigned event = 0;
            const auto start = std::chrono::steady_clock::now();
            input->WaitForInputEvent(kWaitTimeoutMs, event); // nothing stirs: it times out
            ++waits_;
            if (std::chrono::steady_clock::now() - start >
                std::chrono::milliseconds(kWaitTimeoutMs) + kWaitMargin)
                Fail("a wait of " + std::to_string(kWaitTimeoutMs) + " ms did not end in time");
        }
    }

    // Open, check and close a bare handle; closing it explicitly reports a refused release.
    void BareHandle() {
        try {
            KELT_HAL::ZolDevice handle(hwType_, 0);
            CheckOwnId(handle, "handle");
            handle.UnInitInstance();
        } catch (const std::exception &e) {
            Fail(std::string("handle: ") + e.what());
        }
    }

    // Opens every device at once and closes them again.
    void OpenAll() {
        std::vector<NUV::iDevice *> opened;
        for (const Device &device : devices_) {
            NUV::iDevice *one = nullptr;
            for (unsigned attempt = 0; !one && attempt < kSetUpAttempts; ++attempt) {
                if (!system_->OpenDevice(device.type, device.index, &one))
                    Fail("open " + std::to_string(device.type) + " " +
                         std::to_string(device.index) + ": " + LastError());
                if (!one && !IsTimeout(LastError()))
                    break;
            }
            if (one) {
                Use(one);
                opened.push_back(one);
            }
        }
        Say("opened " + std::to_string(opened.size()) + " of " + std::to_string(devices_.size()));
        for (NUV::iDevice *one : opened)
            if (!system_->CloseDevice(one))
                Fail("close: " + LastError());
    }

    void Report(bool withOps) {
        if (withOps)
            Say("ops " + std::to_string(ops_) + " busy " + std::to_string(busy_) + " timeouts " +
                std::to_string(timeouts_) + " faults " + std::to_string(faults_) + " waits " +
                std::to_string(waits_));
        for (const std::string &text : failures_)
            Say("fail " + text);
        Say("failures " + std::to_string(failureCount_));
    }

private:
    keltsim::Machine &machine_;
    NUV::NUVSystem *system_ = nullptr;
    NUV::eHardwareType hwType_ = NUV::HWT_KELT5;
    std::vector<Device> devices_;
    std::vector<std::string> failures_;
    size_t failureCount_ = 0;
    size_t ops_ = 0;
    size_t busy_ = 0;
    size_t timeouts_ = 0;
    bool soak_ = false;
    size_t faults_ = 0;
    size_t waits_ = 0;
};

} // namespace

int main(int argc, char **argv) {
    const KELT_HAL::DLL_Kelt_MainInit &registry = KELT_HAL::GetKeltMainInit();
    std::string initText = registry.initText;
    for (char &c : initText)
        if (c == '\n' || c == '\r')
            c = ' ';
    Say(std::string("load ") + (registry.initialised ? "1 " : "0 ") + initText);
    const std::string command = argc > 1 ? argv[1] : "";
    Churn churn(command == "soak");
    if ((command == "churn" || command == "soak") && argc == 4) {
        if (churn.Start())
            churn.Run(std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10)),
                      static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
        churn.Report(true);
        Say("ready");
        for (;;)
            pause();
    }
    if (command == "open-all") {
        if (churn.Start())
            churn.OpenAll();
        churn.Report(false);
        Say("ready");
        for (;;)
            pause();
    }
    Say("error usage");
    return 2;
}
