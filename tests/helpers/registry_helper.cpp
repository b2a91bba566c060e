// Helper process for the registry tests: loads the library, reports the load, then does one
// thing to the shared registry and waits to be killed (or exits).
//
// Usage: registry_helper <command> [args]
//   status                             report the load and exit
//   attach                             stay attached
//   mark <key>                         mark an open key and stay
//   record <type> <file>               record one device file in the hardware table and stay
//   hold-mutex <type> <index> <area>   create and lock a device mutex and stay
//   hold-id <type>                     list the hardware, open a device handle and stay
//   hold-load-semaphore                take the load semaphore and stay
// Output lines: "load <0|1> <initText>", then "ready [detail]" or "error <what>".
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "dll_kelt_main_init.h"
#include "kelt_hardware_adapter.h"
#include "mutex_slot.h"
#include "zol_device.h"

using namespace KELT_HAL;

namespace {

void Ready(const std::string &detail = "")
{
    std::printf("ready%s%s\n", detail.empty() ? "" : " ", detail.c_str());
    std::fflush(stdout);
}

[[noreturn]] void Stay()
{
    for (;;)
        pause();
}

int Run(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "status";
    DLL_Kelt_MainInit &registry = GetKeltMainInit();
    std::string text = registry.initText;
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    std::printf("load %d %s\n", registry.initialised ? 1 : 0, text.c_str());
    std::fflush(stdout);

    if (command == "status")
        return 0;
    if (command == "attach") {
        Ready();
        Stay();
    }
    if (command == "mark" && argc > 2) {
        registry.TryToMarkDeviceAsOpenAtomic(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)));
        Ready();
        Stay();
    }
    if (command == "record" && argc > 3) {
        std::map<NUV::eHardwareType, std::vector<std::string>> files;
        files[static_cast<NUV::eHardwareType>(std::atoi(argv[2]))].push_back(argv[3]);
        std::vector<HardwareTableEntry> buffer(kHardwareEntryCount);
        registry.UpdateHardwareListAtomic(&files, buffer.data(), kHardwareEntryCount);
        Ready();
        Stay();
    }
    if (command == "hold-mutex" && argc > 4) {
        MutexSlot *slot = AtomicCreateMutex(static_cast<uint32_t>(std::atoi(argv[2])),
                                            static_cast<uint32_t>(std::atoi(argv[3])),
                                            CreateMutexName(argv[4], 0).c_str());
        AtomicGetMutex(slot, 1000);
        Ready();
        Stay();
    }
    if (command == "hold-id" && argc > 2) {
        KeltHardwareAdapter::HardwareList list;
        KeltHardwareAdapter::GetHardwareList(list);
        auto *device = new ZolDevice(static_cast<NUV::eHardwareType>(std::atoi(argv[2])), 0);
        Ready(std::to_string(device->GetDeviceID()));
        Stay();
    }
    if (command == "hold-load-semaphore") {
        sem_t *semaphore = sem_open("/KELT_HAL_MUTEX", 0);
        if (semaphore == SEM_FAILED || sem_wait(semaphore) != 0) {
            std::printf("error sem: %s\n", std::strerror(errno));
            return 1;
        }
        Ready();
        Stay();
    }
    std::printf("error unknown command %s\n", command.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        std::string what = e.what();
        for (char &c : what)
            if (c == '\r' || c == '\n')
                c = ' ';
        std::printf("error %s\n", what.c_str());
        return 1;
    }
}
