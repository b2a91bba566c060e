// ReadOnlyFile: a regular file opened for reading by offset.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "ZEM_CameraInterface.h"
#include "unique_fd.h"

namespace ZEM {

// One stretch of a file to be read into memory.
struct FilePiece {
    uint64_t offset;
    UINT8 *destination;
    std::size_t length;
};

// Owns a read-only descriptor of a regular file and reads it by offset.
// Another program may shorten or rewrite the file at any time: reading never
// raises a signal (as touching a mapping past a shortened file's end would);
// a read past the end comes back short instead. Non-copyable. Reentrant.
class ReadOnlyFile {
public:
    // Opens path. Opening fails with openFailureText when given (the path is
    // appended), else with "Mapping file failed: " and the operating-system
    // suffix; anything but a regular file fails with the latter.
    explicit ReadOnlyFile(const std::string &path, const char *openFailureText = nullptr);

    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    // The size when the file was opened.
    std::size_t Size() const { return size_; }

    // Reads up to length bytes at offset; returns how many there were (fewer
    // where the file ends).
    std::size_t ReadAt(uint64_t offset, UINT8 *destination, std::size_t length);

    // Fills every piece; the pieces come in ascending, non-overlapping file
    // order. Pieces close together go in one system call. False when the file
    // ends before the last piece is full.
    bool ReadPieces(const FilePiece *pieces, std::size_t count);

    // True while the file has the size and modification time it had when it
    // was opened: nobody wrote it in between (up to the file system's time
    // stamp resolution).
    bool Unchanged() const;

private:
    // Reads count iovecs in full from offset; false at the file's end, where
    // the part it ended in is left with what it still lacked.
    bool ReadFully(uint64_t offset, iovec *parts, int count);

    UniqueFd fd_;
    std::size_t size_ = 0;
    timespec modified_{};
    // Takes the bytes between pieces; made once for all the file's reads.
    std::unique_ptr<UINT8[]> gapScratch_;
};

} // namespace ZEM
