// Byte-pattern search and directory listing used by discovery and firmware handling.
#include "file_utilities.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace KELT_HAL {

uint64_t SearchBinaryInByteStream(const uint8_t *data, uint64_t length, const uint8_t *pattern,
                                  uint64_t patternLength) {
    // Refusing a pattern longer than the data also keeps the loop bound below from underflowing.
    if (!data || !pattern || patternLength == 0 || patternLength > length)
        throw std::runtime_error("SearchBinaryInByteStream(): Invalid parameters");
    // Every start that leaves room for the whole pattern is tried: with length 10 and
    // patternLength 3, i runs 0 to 7. The first-byte test skips most memcmp calls.
    for (uint64_t i = 0; i <= length - patternLength; ++i)
        if (data[i] == pattern[0] && std::memcmp(data + i, pattern, patternLength) == 0)
            return i;
    // Not a possible offset, since every match offset is at most length - patternLength.
    return UINT64_MAX;
}

void ListDirectory(const std::string &directory, uint32_t modeMask, std::vector<std::string> *names,
                   int *error) {
    // Without names, *error is not written either.
    if (!names)
        return;
    names->clear();
    int firstError = 0;
    // Only the first failure is kept; later ones never overwrite it.
    const auto note = [&firstError](int number) {
        if (firstError == 0)
            firstError = number;
    };
    // The directory is closed on every way out, including a throw from push_back.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(directory.c_str()), closedir);
    if (!dir) {
        note(errno);
    } else {
        for (;;) {
            errno = 0; // readdir answers null both at the end and on failure
            const dirent *entry = readdir(dir.get());
            if (entry == nullptr) {
                // At the normal end errno is still 0, so nothing is noted.
                note(errno);
                break;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            struct stat status;
            const std::string path = directory + "/" + entry->d_name;
            if (stat(path.c_str(), &status) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) // else it went away meanwhile
                    note(errno);
                continue;
            }
            // Any shared bit is enough; the mode need not equal the mask.
            if ((status.st_mode & modeMask) != 0)
                names->push_back(entry->d_name);
        }
    }
    if (error)
        *error = firstError;
}

} // namespace KELT_HAL
