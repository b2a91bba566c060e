// Byte-pattern search and directory listing used by discovery and firmware handling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KELT_HAL {

// Offset of the first occurrence of pattern in data, or 0xFFFFFFFFFFFFFFFF when absent.
// Throws std::runtime_error "SearchBinaryInByteStream(): Invalid parameters" for a null pointer,
// an empty pattern or a pattern longer than the data. Reentrant.
uint64_t SearchBinaryInByteStream(const uint8_t *data, uint64_t length, const uint8_t *pattern,
                                  uint64_t patternLength);

// Replaces *names by the entries of directory (bare names, in the directory's order, without
// "." and "..") whose file mode, following symbolic links, has any bit of modeMask (0x4000 lists
// subdirectories). A directory that cannot be opened lists as empty, an entry that cannot be
// examined is left out, and a listing that breaks off keeps what was read. Reentrant.
//
// With error, *error says whether the listing is complete: 0 when it is, else the errno of the
// first failure (opening the directory, reading it, or examining an entry for a reason other
// than the entry being gone, ENOENT/ENOTDIR). The names are the same either way.
void ListDirectory(const std::string &directory, uint32_t modeMask, std::vector<std::string> *names,
                   int *error = nullptr);

} // namespace KELT_HAL
