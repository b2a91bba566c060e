// MappedFile: a whole file mapped read-only into memory.
#pragma once

#include <cstddef>
#include <string>

#include "ZEM_CameraInterface.h"

namespace ZEM {

// Owns a private read-only mapping of a whole regular file; the descriptor
// is closed as soon as the mapping exists. An empty file has no mapping and
// size 0. Non-copyable. Reentrant.
class MappedFile {
public:
    // Maps path. Opening fails with openFailureText when given (the path is
    // appended), else with "Mapping file failed: " and the operating-system
    // suffix; a failed mapping always fails with the latter.
    explicit MappedFile(const std::string &path, const char *openFailureText = nullptr);
    ~MappedFile();

    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const UINT8 *Data() const { return data_; }
    std::size_t Size() const { return size_; }

private:
    const UINT8 *data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace ZEM
