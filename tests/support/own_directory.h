// The directory of the running test program, where the build puts the helper programs and the
// sim's tools beside it.
#pragma once

#include <unistd.h>

#include <string>

namespace test_support {

// KELT_HELPER_DIR names the same directory in the build tree; a copy of the programs elsewhere
// (an ordinary user's run of a checkout it cannot reach) finds its own. Empty when
// /proc/self/exe cannot be read.
inline std::string own_directory() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string program(path, static_cast<size_t>(length));
    return program.substr(0, program.rfind('/'));
}

} // namespace test_support
