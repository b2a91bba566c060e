// FileTable: the file table's entries, placement of files in aligned gaps, write-back and listing.
#include "file_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "eeprom_helper_device.h"

namespace KELT_HAL {

namespace {

constexpr size_t kMarkerOffset = 0;
constexpr size_t kNameOffset = 4;
constexpr size_t kStartOffset = 20;
constexpr size_t kSizeOffset = 24;
constexpr size_t kVersionOffset = 28;
constexpr uint8_t kReadBackFill = 0xAB;

uint32_t Get32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Put32(uint8_t *p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

[[noreturn]] void Throw(const char *text) { throw std::runtime_error(text); }

// A range of the area not taken by any listed file.
struct Gap {
    uint64_t start;
    uint64_t length;
};

} // namespace

FileTable::FileTable(EEPROMHelperDevice *storage, uint32_t tableAddress, uint32_t areaStart,
                     uint32_t areaSize, uint32_t alignment)
    : m_Table{}, m_pStorage(storage), m_TableAddress(tableAddress), m_AreaStart(areaStart),
      m_AreaSize(areaSize), m_Alignment(alignment) {
    if (storage == nullptr || uint64_t{tableAddress} + kTableBytes >= areaStart || areaSize == 0 ||
        alignment == 0 || uint64_t{areaStart} + areaSize > UINT32_MAX + uint64_t{1})
        Throw("FileTable::FileTable> Invalid args!");
    try {
        ReadTable();
    } catch (const std::exception &) {
        std::memset(m_Table, 0, sizeof m_Table); // listed as empty; never written back as such
    }
}

FileTable::FileTable(const uint8_t *image, uint32_t areaStart, uint32_t areaSize,
                     uint32_t alignment)
    : m_Table{}, m_pStorage(nullptr), m_TableAddress(0), m_AreaStart(areaStart),
      m_AreaSize(areaSize), m_Alignment(alignment) {
    if (image == nullptr || areaSize == 0 || alignment == 0 ||
        uint64_t{areaStart} + areaSize > UINT32_MAX + uint64_t{1})
        Throw("FileTable::FileTable> Invalid args!");
    std::memcpy(m_Table, image, sizeof m_Table);
}

void FileTable::ReadTable() {
    if (m_pStorage == nullptr)
        Throw("FileTable::ReadTable> Invalid args!");
    uint8_t bytes[kTableBytes];
    m_pStorage->ReadNByte(m_TableAddress, kTableBytes, bytes);
    std::memcpy(m_Table, bytes, sizeof m_Table);
}

bool FileTable::IsValid(uint32_t index) const {
    const uint8_t *e = m_Table + index * kEntryBytes;
    return Get32(e + kMarkerOffset) == kMarker && e[kNameOffset] != 0;
}

int FileTable::FindEntry(const char *name) const {
    // A name is stored as at most its first 16 characters, and found the same way.
    const size_t given = strnlen(name, kNameBytes + 1);
    const size_t stored = std::min<size_t>(given, kNameBytes);
    for (uint32_t i = 0; i < kEntries; ++i) {
        if (!IsValid(i))
            continue;
        const char *field = reinterpret_cast<const char *>(m_Table + i * kEntryBytes + kNameOffset);
        if (strnlen(field, kNameBytes) == stored && std::memcmp(field, name, stored) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

void FileTable::RemoveDuplicateNames() {
    std::vector<std::string> seen;
    for (uint32_t i = 0; i < kEntries; ++i) {
        if (!IsValid(i))
            continue;
        uint8_t *e = m_Table + i * kEntryBytes;
        const char *field = reinterpret_cast<const char *>(e + kNameOffset);
        std::string name(field, strnlen(field, kNameBytes));
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            Put32(e + kMarkerOffset, 0);
        else
            seen.push_back(std::move(name));
    }
}

void FileTable::FileTableAddFile(const char *name, uint32_t start, uint32_t size,
                                 uint32_t version) {
    if (name == nullptr || name[0] == '\0')
        Throw("FileTable::FileTableAddFile> Invalid args!");
    int target = FindEntry(name);
    for (uint32_t i = 0; target < 0 && i < kEntries; ++i)
        if (!IsValid(i))
            target = static_cast<int>(i);
    if (target < 0)
        Throw("FileTable::FileTableAddFile> No free space inside the FAT!");
    uint8_t *e = m_Table + target * kEntryBytes;
    std::memset(e + kNameOffset, 0, kNameBytes);
    std::memcpy(e + kNameOffset, name, std::min<size_t>(strnlen(name, kNameBytes) + 1, kNameBytes));
    Put32(e + kSizeOffset, size);
    Put32(e + kVersionOffset, version);
    Put32(e + kMarkerOffset, kMarker);
    Put32(e + kStartOffset, start);
}

uint32_t FileTable::GetStartAdressWithSize(uint32_t size) const {
    uint32_t start = 0;
    if (!FindStart(size, &start))
        Throw("FileTable::AddFile::GetStartAdressWithSize> Not enough free space!");
    return start;
}

bool FileTable::FindStart(uint64_t size, uint32_t *start) const {
    struct Extent {
        uint64_t start;
        uint64_t end;
    };
    std::vector<Extent> files;
    for (uint32_t i = 0; i < kEntries; ++i) {
        if (!IsValid(i))
            continue;
        const uint8_t *e = m_Table + i * kEntryBytes;
        const uint64_t start = Get32(e + kStartOffset);
        files.push_back({start, start + Get32(e + kSizeOffset)});
    }
    std::sort(files.begin(), files.end(),
              [](const Extent &a, const Extent &b) { return a.start < b.start; });
    for (size_t i = 1; i < files.size(); ++i)
        if (files[i].start == files[i - 1].start)
            Throw("FileTable::AddFile::GetStartAdressWithSize> FileTable is broken!");

    // Stored entries are not trusted to be disjoint or inside the area: the cursor never moves
    // back, and gaps end at the area's end.
    const uint64_t areaEnd = uint64_t{m_AreaStart} + m_AreaSize;
    std::vector<Gap> gaps;
    uint64_t cursor = m_AreaStart;
    for (const Extent &f : files) {
        if (f.end < m_AreaStart)
            continue;
        if (f.start > cursor && cursor < areaEnd)
            gaps.push_back({cursor, std::min(f.start, areaEnd) - cursor});
        cursor = std::max(cursor, f.end);
    }
    if (areaEnd > cursor)
        gaps.push_back({cursor, areaEnd - cursor});

    for (const Gap &g : gaps) {
        const uint64_t aligned = (g.start + m_Alignment - 1) / m_Alignment * m_Alignment;
        const uint64_t lost = aligned - g.start;
        if (lost > g.length)
            continue;
        const uint64_t rest = g.length - lost;
        if (rest < m_Alignment)
            continue;
        const uint64_t usable = rest / m_Alignment * m_Alignment;
        if (usable >= size) {
            *start = static_cast<uint32_t>(aligned);
            return true;
        }
    }
    return false;
}

void FileTable::WriteBack() {
    if (m_pStorage == nullptr)
        Throw("FileTable::WriteBack> Invalid args!");
    // The read-back must see this write, not another process's table written in between.
    EEPROMHelperDevice::Hold hold(*m_pStorage);
    m_pStorage->WriteNByte(m_TableAddress, kTableBytes, m_Table);
    uint8_t back[kTableBytes];
    std::memset(back, kReadBackFill, sizeof back);
    m_pStorage->ReadNByte(m_TableAddress, kTableBytes, back);
    if (std::memcmp(back, m_Table, kTableBytes) != 0)
        Throw("FileTable::WriteBack> Data verification failed!");
}

void FileTable::AddFile(const uint8_t *data, uint32_t length, uint32_t version, const char *name) {
    if (data == nullptr || name == nullptr || m_pStorage == nullptr)
        Throw("FileTable::AddFile> Invalid args!");
    if (length == 0 || name[0] == '\0')
        Throw("FileTable::AddFile> Invalid args length!");
    if (length > m_AreaSize)
        Throw("FileTable::AddFile> FileSize length to large!");
    const uint64_t stored = (uint64_t{length} + m_Alignment - 1) / m_Alignment * m_Alignment;
    std::vector<uint8_t> buffer(stored, 0);
    std::copy(data, data + length, buffer.begin());

    // From reading the table to writing it back, no other process (or object) may change it:
    // two updates interleaved would each write a table without the other's file, or place both
    // files in the same gap.
    EEPROMHelperDevice::Hold hold(*m_pStorage);

    // The stored table, not the image of construction: a table that cannot be read must not be
    // replaced by one that lists only the new file.
    ReadTable();
    RemoveDuplicateNames();

    // The file it replaces stays listed until the new one is in place; its space is given up
    // first only when the new file fits nowhere else, and only once it is certain that the new
    // file fits there: a refused update keeps the old file.
    uint32_t start = 0;
    const int old = FindEntry(name);
    if (!FindStart(stored, &start)) {
        if (old < 0)
            Throw("FileTable::AddFile::GetStartAdressWithSize> Not enough free space!");
        uint8_t listed[kTableBytes];
        std::memcpy(listed, m_Table, sizeof listed);
        Put32(m_Table + old * kEntryBytes + kMarkerOffset, 0);
        if (!FindStart(stored, &start)) {
            std::memcpy(m_Table, listed, sizeof m_Table);
            Throw("FileTable::AddFile::GetStartAdressWithSize> Not enough free space!");
        }
        WriteBack();
    }
    FileTableAddFile(name, start, static_cast<uint32_t>(stored), version);

    m_pStorage->WriteNByte(start, stored, buffer.data());
    std::vector<uint8_t> back(stored, kReadBackFill);
    m_pStorage->ReadNByte(start, stored, back.data());
    if (back != buffer)
        Throw("FileTable::AddFile> Data verification failed!");
    WriteBack();
}

bool FileTable::FileTableGetFirstItem(const char *name, Entry *entry) const {
    if (name == nullptr)
        Throw("FileTable::FileTableGetFirstItem> Invalid args!");
    const int i = FindEntry(name);
    if (i < 0)
        return false;
    if (entry != nullptr) {
        const uint8_t *e = m_Table + i * kEntryBytes;
        const char *field = reinterpret_cast<const char *>(e + kNameOffset);
        entry->name.assign(field, strnlen(field, kNameBytes));
        entry->start = Get32(e + kStartOffset);
        entry->size = Get32(e + kSizeOffset);
        entry->version = Get32(e + kVersionOffset);
    }
    return true;
}

void FileTable::FileTableToString(std::string *text) const {
    if (text == nullptr)
        Throw("FileTable::FileTableToString> Invalid args!");
    text->append(" FileTable:\n");
    for (uint32_t i = 0; i < kEntries; ++i) {
        if (!IsValid(i))
            continue;
        const uint8_t *e = m_Table + i * kEntryBytes;
        char line[128];
        // A name of 16 characters has no NUL: never read past its field.
        std::snprintf(line, sizeof line, "  File[%u]: '%.16s' [%08u : %ukByte] @ 0x%08X\n", i,
                      reinterpret_cast<const char *>(e + kNameOffset), Get32(e + kVersionOffset),
                      Get32(e + kSizeOffset) / 1024, Get32(e + kStartOffset));
        text->append(line);
    }
}

} // namespace KELT_HAL
