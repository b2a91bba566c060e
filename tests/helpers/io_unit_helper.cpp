// Helper for the I/O unit tests: uses a digital I/O device or multiplexer in a process of its own.
//
//   io_unit_helper hold <device type> <index>   opens the device with iDevice::Open, prints
//                                                "open" (or "failed: <text>") and keeps it until
//                                                killed
//   io_unit_helper wait-input <index> <ms>      opens a digital input, enables both edges of
//                                                every input, prints "waiting", waits for one
//                                                event and prints "event 0x<word>" (or
//                                                "failed: <text>")
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NUV_Interface.h"

namespace {

std::string LastError() {
    char text[2048];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

template <class Device> int Hold(unsigned index) {
    Device device;
    if (!device.Open(index)) {
        Say("failed: " + LastError());
        return 1;
    }
    Say("open");
    for (;;)
        pause();
}

int WaitInput(unsigned index, unsigned timeoutMs) {
    NUV::DigitalInput input;
    if (!input.Open(index) || !input.ConfigureInputEvent(0x00FF)) {
        Say("failed: " + LastError());
        return 1;
    }
    Say("waiting");
    unsigned word = 0;
    if (!input.WaitForInputEvent(timeoutMs, word)) {
        Say("failed: " + LastError());
        return 1;
    }
    char line[32];
    std::snprintf(line, sizeof line, "event 0x%X", word);
    Say(line);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
        const unsigned index = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
        switch (std::atoi(argv[2])) {
        case NUV::DT_DIGITAL_INPUT:
            return Hold<NUV::DigitalInput>(index);
        case NUV::DT_DIGITAL_OUTPUT:
            return Hold<NUV::DigitalOutput>(index);
        case NUV::DT_MULTIPLEXER:
            return Hold<NUV::Multiplexer>(index);
        default:
            break;
        }
    }
    if (argc == 4 && std::strcmp(argv[1], "wait-input") == 0)
        return WaitInput(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)),
                         static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0)));
    std::fprintf(stderr, "usage: io_unit_helper hold <type> <index> | wait-input <index> <ms>\n");
    return 2;
}
