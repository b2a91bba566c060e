// The code and text a C API call returns and stores for the exception that ended it.
#pragma once

#include "ZEM_CameraInterface.h"

namespace ZEM {

struct CallFailure {
    UINT32 code;      // never 0: a failure must not read as success
    const char *text; // static, or the what() text of the exception in flight
};

// Translates the exception in flight; call it only inside a catch handler, and use the text
// before the handler ends.
CallFailure TranslateCurrentException() noexcept;

} // namespace ZEM
