// FileTable: up to eight named files in a storage area, listed in a 256-byte table.
#pragma once

#include <cstdint>
#include <string>

namespace KELT_HAL {

class EEPROMHelperDevice;

// The stored table: eight entries of 32 bytes at the table address, little-endian:
//   0  marker 0xABCD1234 (valid entry)      20  start address of the file
//   4  name, 16 bytes, NUL-padded (a name   24  stored size (a multiple of the alignment)
//      of 16 characters has no NUL)         28  version
// An entry is valid when its marker is set and its name is not empty. File contents lie in the
// area [areaStart, areaStart + areaSize), each at a multiple of the alignment.
//
// A name matches an entry when it equals the stored name; a name of more than 16 characters is
// stored (and therefore matched) as its first 16. Every write is read back.
//
// Replacing a file keeps the old one listed until the new one is written and verified; the
// table written last lists the new file in place of the old one. Only when the area has no room
// for both, and the new file fits with the old file's space counted free, is the old entry
// given up first; a file that does not fit even then is refused before anything is written.
//
// AddFile and WriteBack hold the storage's mutex ("EEPROM") across their whole read-modify-write,
// so table changes of other objects and processes never interleave with them. Hold the mutex
// (EEPROMHelperDevice::Hold) around a listing and the reads of a file to see them consistent.
// One object is not thread-safe itself.
class FileTable {
public:
    static constexpr uint32_t kTableBytes = 256;
    static constexpr uint32_t kEntries = 8;
    static constexpr uint32_t kEntryBytes = 32;
    static constexpr uint32_t kNameBytes = 16;
    static constexpr uint32_t kMarker = 0xABCD1234;

    struct Entry {
        std::string name;
        uint32_t start;
        uint32_t size;
        uint32_t version;
    };

    // Reads the table; a table that cannot be read is listed as empty. Throws
    // "FileTable::FileTable> Invalid args!" for a null storage, a table that reaches the area,
    // an empty area or an alignment of 0.
    FileTable(EEPROMHelperDevice *storage, uint32_t tableAddress, uint32_t areaStart,
              uint32_t areaSize, uint32_t alignment);
    // A table image obtained elsewhere (a dump of the storage), without storage: listing,
    // lookup and placement work on it; AddFile, WriteBack and ReadTable throw their
    // "Invalid args!" texts. Throws as the constructor above for a null image or bad area.
    FileTable(const uint8_t *image, uint32_t areaStart, uint32_t areaSize, uint32_t alignment);

    // Stores a file (replacing one of the same name) and updates the table. Throws
    // "FileTable::AddFile::GetStartAdressWithSize> Not enough free space!" before any write when
    // the file does not fit, not even in the space of the file it replaces.
    void AddFile(const uint8_t *data, uint32_t length, uint32_t version, const char *name);
    // Enters a file in the table image (no storage access).
    void FileTableAddFile(const char *name, uint32_t start, uint32_t size, uint32_t version);
    // The lowest aligned free start with at least size bytes.
    uint32_t GetStartAdressWithSize(uint32_t size) const;
    // Writes the table image to the storage and reads it back.
    void WriteBack();
    // The first valid entry matching name; false when there is none.
    bool FileTableGetFirstItem(const char *name, Entry *entry) const;
    // Appends a listing of the valid entries.
    void FileTableToString(std::string *text) const;
    // Invalidates later entries that repeat an earlier entry's name (table image only).
    void RemoveDuplicateNames();

    // Replaces the table image by the stored table (errors of the storage pass through).
    void ReadTable();
    // The table image (256 bytes).
    const uint8_t *Image() const { return m_Table; }

private:
    int FindEntry(const char *name) const;
    // The lowest aligned free start with at least size bytes; false when there is none. Throws
    // the "FileTable is broken!" text for two files at one start.
    bool FindStart(uint64_t size, uint32_t *start) const;
    bool IsValid(uint32_t index) const;

    uint8_t m_Table[kTableBytes];
    EEPROMHelperDevice *m_pStorage; // borrowed
    uint32_t m_TableAddress;
    uint32_t m_AreaStart;
    uint32_t m_AreaSize;
    uint32_t m_Alignment;
};

} // namespace KELT_HAL
