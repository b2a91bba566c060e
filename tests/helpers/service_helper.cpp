// Helper process for the service-unit tests: serial numbers and the watchdog of one entity.
//
// Usage: service_helper <hwType> <hwIndex> <command> [args] [<command> [args]] ...
//   get                    prints "ok <the 32-byte record in hex>"
//   set <text>             SetSerialNumber, prints "ok"
//   feed <periodMs>        retriggers the watchdog every periodMs until killed; prints "feeding"
//                          after the first retrigger
//   read-until <path>      reads the serial number in a loop until the file path exists; prints
//                          "reading" after the first read, then "ok <reads> <failures> <text of
//                          the first failure or ->"
// Output: one line per command as above, or "error <what>" and exit status 1 at the first failure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "kelt_service.h"

namespace {

uint32_t Number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Hex(const char *bytes, size_t n) {
    std::string hex;
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
        hex += digits;
    }
    return hex;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        Say("error usage");
        return 2;
    }
    try {
        KELT_HAL::KeltService service(0, 0, static_cast<NUV::eHardwareType>(Number(argv[1])),
                                      Number(argv[2]));
        for (int i = 3; i < argc;) {
            const std::string command = argv[i];
            if (command == "get") {
                char record[32];
                service.GetSerialNumber(record);
                Say("ok " + Hex(record, sizeof record));
                i += 1;
            } else if (command == "set" && i + 1 < argc) {
                service.SetSerialNumber(argv[i + 1]);
                Say("ok");
                i += 2;
            } else if (command == "feed" && i + 1 < argc) {
                const auto period = std::chrono::milliseconds(Number(argv[i + 1]));
                service.WatchdogService();
                Say("feeding");
                for (;;) {
                    std::this_thread::sleep_for(period);
                    service.WatchdogService();
                }
            } else if (command == "read-until" && i + 1 < argc) {
                unsigned reads = 0, failures = 0;
                std::string first = "-";
                do {
                    char record[32];
                    try {
                        service.GetSerialNumber(record);
                    } catch (const std::exception &e) {
                        if (failures++ == 0)
                            first = e.what();
                    }
                    if (reads++ == 0)
                        Say("reading");
                } while (access(argv[i + 1], F_OK) != 0);
                Say("ok " + std::to_string(reads) + " " + std::to_string(failures) + " " + first);
                i += 2;
            } else {
                Say("error usage " + command);
                return 2;
            }
        }
    } catch (const std::exception &e) {
        Say(std::string("error ") + e.what());
        return 1;
    }
    return 0;
}
