// MappedFile: a whole file mapped read-only into memory.
#include "bmp/mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_error.h"
#include "unique_fd.h"

namespace ZEM {

namespace {

constexpr const char *kMappingFailed = "Mapping file failed: ";

} // namespace

MappedFile::MappedFile(const std::string &path, const char *openFailureText) {
    // O_NONBLOCK: a FIFO put in place of a listed file must not block the
    // playback thread; it is refused below as not a regular file.
    // The descriptor is closed when the constructor leaves, whatever the outcome.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isValid()) {
        const int error = errno;
        if (openFailureText != nullptr)
            throw std::runtime_error(std::string(openFailureText) + path);
        ThrowWithErrorNumber(kMappingFailed, error);
    }

    struct stat status;
    if (::fstat(fd.get(), &status) != 0)
        ThrowWithErrorNumber(kMappingFailed, errno);
    // Only regular files have a size a mapping can trust.
    if (!S_ISREG(status.st_mode))
        ThrowWithErrorNumber(kMappingFailed, S_ISDIR(status.st_mode) ? EISDIR : ENODEV);
    if (status.st_size == 0)
        return;

    void *address = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ,
                           MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED)
        ThrowWithErrorNumber(kMappingFailed, errno);
    data_ = static_cast<const UINT8 *>(address);
    size_ = static_cast<std::size_t>(status.st_size);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr)
        ::munmap(const_cast<UINT8 *>(data_), size_);
}

} // namespace ZEM
