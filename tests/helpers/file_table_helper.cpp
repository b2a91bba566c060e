// Helper process for the file-table tests: adds, lists and reads files of one entity's table.
//
// Usage: file_table_helper <hwType> <hwIndex> <command> [args] [<command> [args]] ...
//   add <name> <version> <length> <seed>   AddFile of length pattern bytes (seed + i * 7)
//   list                                   the listing, each line prefixed by "| "
//   read <name> <count>                    the entry and the first count bytes of its file
// The table has the layout the service unit uses in a microcontroller's flash (table 0xC000,
// area 0x30000 to 0xFFFFF, 16 KB alignment). Output: "ok [detail]" per command, or
// "error <what>" and exit status 1 at the first failure.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "eeprom_helper_device.h"
#include "file_table.h"

namespace {

uint32_t Number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

constexpr uint32_t kTable = 0xC000;
constexpr uint32_t kAreaStart = 0x30000;
constexpr uint32_t kAreaSize = 0xD0000;
constexpr uint32_t kAlignment = 0x4000;

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::printf("error usage\n");
        return 2;
    }
    try {
        KELT_HAL::EEPROMHelperDevice storage(static_cast<NUV::eHardwareType>(Number(argv[1])),
                                             Number(argv[2]));
        for (int i = 3; i < argc;) {
            KELT_HAL::FileTable table(&storage, kTable, kAreaStart, kAreaSize, kAlignment);
            const std::string command = argv[i];
            if (command == "add" && i + 4 < argc) {
                std::vector<uint8_t> data(Number(argv[i + 3]));
                const uint32_t seed = Number(argv[i + 4]);
                for (size_t k = 0; k < data.size(); ++k)
                    data[k] = static_cast<uint8_t>(seed + k * 7);
                table.AddFile(data.data(), static_cast<uint32_t>(data.size()), Number(argv[i + 2]),
                              argv[i + 1]);
                std::printf("ok\n");
                i += 5;
            } else if (command == "list") {
                std::string text;
                table.FileTableToString(&text);
                std::istringstream lines(text);
                for (std::string line; std::getline(lines, line);)
                    std::printf("| %s\n", line.c_str());
                std::printf("ok\n");
                i += 1;
            } else if (command == "read" && i + 2 < argc) {
                KELT_HAL::FileTable::Entry entry;
                if (!table.FileTableGetFirstItem(argv[i + 1], &entry)) {
                    std::printf("ok none\n");
                } else {
                    std::vector<uint8_t> bytes(Number(argv[i + 2]));
                    storage.ReadNByte(entry.start, bytes.size(), bytes.data());
                    std::string hex;
                    char digits[3];
                    for (uint8_t b : bytes) {
                        std::snprintf(digits, sizeof digits, "%02x", b);
                        hex += digits;
                    }
                    std::printf("ok %s 0x%X 0x%X %u %s\n", entry.name.c_str(), entry.start,
                                entry.size, entry.version, hex.c_str());
                }
                i += 3;
            } else {
                std::printf("error usage %s\n", command.c_str());
                return 2;
            }
            std::fflush(stdout);
        }
    } catch (const std::exception &e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    return 0;
}
