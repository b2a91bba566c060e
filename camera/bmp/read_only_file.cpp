// ReadOnlyFile: a regular file opened for reading by offset.
#include "bmp/read_only_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os_error.h"

namespace ZEM {

namespace {

constexpr const char *kOpenFailed = "Mapping file failed: ";
constexpr const char *kReadFailed = "Reading file failed: ";

// Gaps up to this size between two pieces are read into a scratch area, so
// that the pieces share one system call; wider gaps start a new call.
constexpr std::size_t kLargestBridgedGap = 64 * 1024;
constexpr int kMostParts = IOV_MAX;

} // namespace

ReadOnlyFile::ReadOnlyFile(const std::string &path, const char *openFailureText) {
    // O_NONBLOCK: a FIFO put in place of a listed file must not block the
    // playback thread; it is refused below as not a regular file.
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_.isValid()) {
        const int error = errno;
        if (openFailureText != nullptr)
            throw std::runtime_error(std::string(openFailureText) + path);
        ThrowWithErrorNumber(kOpenFailed, error);
    }
    struct stat status;
    if (::fstat(fd_.get(), &status) != 0)
        ThrowWithErrorNumber(kOpenFailed, errno);
    if (!S_ISREG(status.st_mode))
        ThrowWithErrorNumber(kOpenFailed, S_ISDIR(status.st_mode) ? EISDIR : ENODEV);
    size_ = static_cast<std::size_t>(status.st_size);
    modified_ = status.st_mtim;
}

std::size_t ReadOnlyFile::ReadAt(uint64_t offset, UINT8 *destination, std::size_t length) {
    if (length == 0)
        return 0;
    iovec part = {destination, length};
    return ReadFully(offset, &part, 1) ? length : length - part.iov_len;
}

bool ReadOnlyFile::ReadFully(uint64_t offset, iovec *parts, int count) {
    while (count > 0) {
        const ssize_t got = ::preadv(fd_.get(), parts, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ThrowWithErrorNumber(kReadFailed, errno);
        }
        if (got == 0)
            return false;
        offset += static_cast<uint64_t>(got);
        // A short read stops anywhere; go on from there.
        std::size_t left = static_cast<std::size_t>(got);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<UINT8 *>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

bool ReadOnlyFile::ReadPieces(const FilePiece *pieces, std::size_t count) {
    iovec parts[kMostParts];
    int used = 0;
    uint64_t start = 0; // file offset of parts[0]
    uint64_t end = 0;   // file offset after the last part
    for (std::size_t i = 0; i < count; ++i) {
        const FilePiece &piece = pieces[i];
        if (piece.length == 0)
            continue;
        if (used > 0) {
            const uint64_t gap = piece.offset - end;
            iovec &last = parts[used - 1];
            if (gap == 0 &&
                static_cast<UINT8 *>(last.iov_base) + last.iov_len == piece.destination) {
                last.iov_len += piece.length;
                end += piece.length;
                continue;
            }
            if (gap > kLargestBridgedGap || used + 2 > kMostParts) {
                if (!ReadFully(start, parts, used))
                    return false;
                used = 0;
            } else if (gap > 0) {
                if (!gapScratch_)
                    gapScratch_.reset(new UINT8[kLargestBridgedGap]);
                parts[used++] = {gapScratch_.get(), static_cast<std::size_t>(gap)};
            }
        }
        if (used == 0)
            start = piece.offset;
        parts[used++] = {piece.destination, piece.length};
        end = piece.offset + piece.length;
    }
    return used == 0 || ReadFully(start, parts, used);
}

bool ReadOnlyFile::Unchanged() const {
    struct stat status;
    if (::fstat(fd_.get(), &status) != 0)
        return false;
    return static_cast<std::size_t>(status.st_size) == size_ &&
           status.st_mtim.tv_sec == modified_.tv_sec && status.st_mtim.tv_nsec == modified_.tv_nsec;
}

} // namespace ZEM
