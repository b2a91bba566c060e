// libFuzzer target for the file table's reader: arbitrary table bytes and area geometry.
//
// Input: 12 bytes of geometry (area start, area size, alignment; little-endian), then the
// 256-byte table image (shorter inputs are padded with zeros). Besides the sanitizers'
// findings, the target aborts when a placement lies outside the area, is not aligned or
// overlaps a listed file, when the listing has a line for anything but a valid entry, or when
// a name that was entered is not found again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "eeprom_helper_device.h"
#include "file_table.h"

// The tables here are detached from any storage; the storage and its mutex are never reached.
namespace KELT_HAL {
void EEPROMHelperDevice::ReadNByte(uint32_t, uint64_t, uint8_t *) { std::abort(); }
void EEPROMHelperDevice::WriteNByte(uint32_t, uint64_t, const uint8_t *) { std::abort(); }
MutexSlotLock::MutexSlotLock(MutexSlot *, int32_t) : slot_(nullptr) { std::abort(); }
MutexSlotLock::~MutexSlotLock() {
    static_cast<void>(slot_);
    std::abort();
}
AutoDeviceLock::AutoDeviceLock(ZolDevice *, int32_t) : MutexSlotLock(nullptr, -1) {}
} // namespace KELT_HAL

namespace {

using KELT_HAL::FileTable;

uint32_t Get32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

size_t ValidEntries(const uint8_t *image) {
    size_t n = 0;
    for (uint32_t i = 0; i < FileTable::kEntries; ++i)
        n += Get32(image + 32 * i) == FileTable::kMarker && image[32 * i + 4] != 0;
    return n;
}

// The listing has one line per valid entry, in order, each with the entry's index and whole
// name (names may hold any byte, a line feed too, so the lines are walked by their fields).
void CheckListing(const std::string &text, const uint8_t *image) {
    const std::string head = " FileTable:\n";
    Check(text.compare(0, head.size(), head) == 0);
    size_t pos = head.size();
    for (uint32_t i = 0; i < FileTable::kEntries; ++i) {
        const uint8_t *e = image + 32 * i;
        if (Get32(e) != FileTable::kMarker || e[4] == 0)
            continue;
        const std::string prefix = "  File[" + std::to_string(i) + "]: '";
        const std::string name(reinterpret_cast<const char *>(e + 4),
                               strnlen(reinterpret_cast<const char *>(e + 4), 16));
        Check(text.compare(pos, prefix.size(), prefix) == 0);
        pos += prefix.size();
        Check(text.compare(pos, name.size() + 3, name + "' [") == 0);
        pos = text.find('\n', pos + name.size());
        Check(pos != std::string::npos);
        ++pos;
    }
    Check(pos == text.size());
}

void CheckPlacement(const FileTable &table, uint32_t start, uint64_t size, uint32_t areaStart,
                    uint32_t areaSize, uint32_t alignment) {
    Check(start >= areaStart && uint64_t{start} + size <= uint64_t{areaStart} + areaSize);
    Check(start % alignment == 0);
    const uint8_t *image = table.Image();
    for (uint32_t i = 0; i < FileTable::kEntries; ++i) {
        const uint8_t *e = image + 32 * i;
        if (Get32(e) != FileTable::kMarker || e[4] == 0)
            continue;
        const uint64_t fileStart = Get32(e + 20);
        const uint64_t fileEnd = fileStart + Get32(e + 24);
        Check(uint64_t{start} + size <= fileStart || start >= fileEnd || size == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 12)
        return 0;
    const uint32_t areaStart = Get32(data);
    const uint32_t areaSize = Get32(data + 4);
    const uint32_t alignment = Get32(data + 8);
    uint8_t image[FileTable::kTableBytes] = {};
    std::memcpy(image, data + 12, std::min<size_t>(size - 12, sizeof image));

    try {
        FileTable table(image, areaStart, areaSize, alignment);

        std::string text;
        table.FileTableToString(&text);
        CheckListing(text, image);

        for (uint32_t request : {1u, alignment, 0x4000u, areaSize / 2, areaSize}) {
            try {
                const uint32_t start = table.GetStartAdressWithSize(request);
                CheckPlacement(table, start, request, areaStart, areaSize, alignment);
            } catch (const std::runtime_error &) {
            }
        }

        table.RemoveDuplicateNames();
        Check(ValidEntries(table.Image()) <= ValidEntries(image));

        // Every valid entry is found by its own name.
        for (uint32_t i = 0; i < FileTable::kEntries; ++i) {
            const uint8_t *e = table.Image() + 32 * i;
            if (Get32(e) != FileTable::kMarker || e[4] == 0)
                continue;
            const std::string name(reinterpret_cast<const char *>(e + 4),
                                   strnlen(reinterpret_cast<const char *>(e + 4), 16));
            FileTable::Entry entry;
            Check(table.FileTableGetFirstItem(name.c_str(), &entry));
            Check(entry.name == name);
        }

        try {
            table.FileTableAddFile("fuzz-file-name-17", areaStart, alignment, 1);
            FileTable::Entry entry;
            Check(table.FileTableGetFirstItem("fuzz-file-name-1", &entry));
        } catch (const std::runtime_error &) {
        }
    } catch (const std::runtime_error &) {
    }
    return 0;
}
