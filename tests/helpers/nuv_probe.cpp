// Helper for the device API tests: runs one device API request in a process of its own.
//
//   nuv_probe last-error             prints the last-error text of a fresh process
//   nuv_probe hold <type> <index>    opens a device with iDevice::Open, prints "open" (or
//                                    "failed: <text>") and keeps it until stdin closes; LED
//                                    units are the tests' own (tests/nuv/fake_led.h)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../nuv/fake_led.h"
#include "NUV_Interface.h"
#include "hal_device_constructors.h"

namespace {

// The same LED unit as the tests that start this helper.
const bool ledRowRegistered = KELT_HAL::RegisterHALDeviceConstructor(
    NUV::DT_LED, &KELT_HAL::ConstructHALDevice<nuvtest::FakeLed>);

std::string LastError() {
    char text[2048];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// A device of any class, held the way an application holds one.
template <class Device> int Hold(unsigned index) {
    Device device;
    if (!device.Open(index)) {
        std::printf("failed: %s\n", LastError().c_str());
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "last-error") == 0) {
        std::fputs(LastError().c_str(), stdout);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0 && ledRowRegistered) {
        const int type = std::atoi(argv[2]);
        const unsigned index = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
        switch (type) {
        case NUV::DT_LED:
            return Hold<NUV::Led>(index);
        case NUV::DT_DIGITAL_INPUT:
            return Hold<NUV::DigitalInput>(index);
        case NUV::DT_DIGITAL_OUTPUT:
            return Hold<NUV::DigitalOutput>(index);
        case NUV::DT_MULTIPLEXER:
            return Hold<NUV::Multiplexer>(index);
        case NUV::DT_SERVICE:
            return Hold<NUV::Service>(index);
        default:
            break;
        }
    }
    std::fprintf(stderr, "usage: nuv_probe last-error | hold <device type> <index>\n");
    return 2;
}
