// Demonstration of the non-volatile storage: a file in the file table of a PoE board's
// microcontroller flash, the table's listing, and the file read back.
//
// Run by examples/run_demo.sh on a virtual controller whose KELT2 carries a PoE board.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "eeprom_helper_device.h"
#include "file_table.h"
#include "kelt_hardware_adapter.h"

using KELT_HAL::EEPROMHelperDevice;
using KELT_HAL::FileTable;
using KELT_HAL::KeltHardwareAdapter;

namespace {

// Where the service unit keeps firmware files in the microcontroller's flash.
constexpr uint32_t kTableAddress = 0xC000;
constexpr uint32_t kAreaStart = 0x30000;
constexpr uint32_t kAreaSize = 0xD0000;
constexpr uint32_t kBlock = 0x4000;

} // namespace

int main() {
    try {
        KeltHardwareAdapter::HardwareList list;
        KeltHardwareAdapter::GetHardwareList(list);
        if (list.find(NUV::HWT_KELT2_POETOE) == list.end()) {
            std::printf("No PoE board behind a KELT2: nothing to store.\n");
            return 0;
        }
        EEPROMHelperDevice storage(NUV::HWT_KELT2_POETOE, 0);

        const std::string text = "Stored in the microcontroller's flash by the storage demo.\n";
        {
            // AddFile holds the board's storage mutex from reading the table to writing it back,
            // so files that other programs add at the same time are kept.
            FileTable table(&storage, kTableAddress, kAreaStart, kAreaSize, kBlock);
            table.AddFile(reinterpret_cast<const uint8_t *>(text.data()),
                          static_cast<uint32_t>(text.size()), 1, "demo.txt");
            std::printf("Wrote 'demo.txt' (%zu bytes).\n", text.size());
        }

        // Reading the table and then the file takes several storage accesses: hold the mutex
        // across them, or another program may replace the file in between.
        EEPROMHelperDevice::Hold hold(storage);
        // A fresh table object reads what is stored now.
        FileTable table(&storage, kTableAddress, kAreaStart, kAreaSize, kBlock);
        std::string listing;
        table.FileTableToString(&listing);
        std::printf("%s", listing.c_str());

        FileTable::Entry entry;
        if (!table.FileTableGetFirstItem("demo.txt", &entry)) {
            std::printf("'demo.txt' is not listed.\n");
            return 1;
        }
        std::vector<uint8_t> content(text.size());
        storage.ReadNByte(entry.start, content.size(), content.data());
        const bool same = std::memcmp(content.data(), text.data(), text.size()) == 0;
        std::printf("Read back from 0x%X: %.*s%s\n", entry.start, static_cast<int>(content.size()),
                    reinterpret_cast<const char *>(content.data()),
                    same ? "(identical)" : "(DIFFERENT)");
        return same ? 0 : 1;
    } catch (const std::exception &e) {
        std::printf("storage demo failed: %s\n", e.what());
        return 1;
    }
}
