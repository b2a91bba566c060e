// Helper process for the microcontroller-link tests: runs link operations on one PoE board.
//
// Usage: tiva_link_helper <hwType> <hwIndex> <command> [args] [<command> [args]] ...
//   write <address> <hex bytes>              WriteMem
//   read <address> <count>                   ReadMem; prints the bytes in hex
//   program <block> <hex bytes>              loads the flash block into the window, writes the
//                                            bytes at its start, erases and programs the block
//   check <address> <hex bytes> <rounds>     reads the range rounds times; each must match
// Numbers are decimal or 0x hex. Output: "ok [detail]" per command, or "error <what>" and exit
// status 1 at the first failure.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tiva_device.h"

namespace {

uint32_t Number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

std::vector<uint8_t> Bytes(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::printf("error usage\n");
        return 2;
    }
    try {
        KELT_HAL::TivaDevice tiva(static_cast<NUV::eHardwareType>(Number(argv[1])),
                                  Number(argv[2]));
        for (int i = 3; i < argc;) {
            const std::string command = argv[i];
            if (command == "write" && i + 2 < argc) {
                const std::vector<uint8_t> bytes = Bytes(argv[i + 2]);
                tiva.WriteMem(Number(argv[i + 1]), bytes.data(), bytes.size());
                std::printf("ok\n");
                i += 3;
            } else if (command == "read" && i + 2 < argc) {
                std::vector<uint8_t> bytes(Number(argv[i + 2]));
                tiva.ReadMem(Number(argv[i + 1]), bytes.data(), bytes.size());
                std::printf("ok %s\n", Hex(bytes).c_str());
                i += 3;
            } else if (command == "program" && i + 2 < argc) {
                const uint32_t block = Number(argv[i + 1]);
                const std::vector<uint8_t> bytes = Bytes(argv[i + 2]);
                tiva.DoCommand(20, block);
                tiva.WriteMem(0x1000, bytes.data(), bytes.size());
                tiva.DoCommand(22, block);
                tiva.DoCommand(21, block);
                std::printf("ok\n");
                i += 3;
            } else if (command == "check" && i + 3 < argc) {
                const uint32_t address = Number(argv[i + 1]);
                const std::vector<uint8_t> expected = Bytes(argv[i + 2]);
                const uint32_t rounds = Number(argv[i + 3]);
                std::vector<uint8_t> bytes(expected.size());
                for (uint32_t r = 0; r < rounds; ++r) {
                    tiva.ReadMem(address, bytes.data(), bytes.size());
                    if (bytes != expected) {
                        std::printf("error round %u read %s\n", r, Hex(bytes).c_str());
                        return 1;
                    }
                }
                std::printf("ok %u\n", rounds);
                i += 4;
            } else {
                std::printf("error unknown command %s\n", command.c_str());
                return 1;
            }
            std::fflush(stdout);
        }
    } catch (const std::exception &e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    return 0;
}
