// The code and text a C API call returns and stores for the exception that ended it.
#include "call_failure.h"

#include <exception>
#include <system_error>

namespace ZEM {

CallFailure TranslateCurrentException() noexcept {
    try {
        throw;
    } catch (const std::system_error &e) {
        // The frame's own codes travel as generic system errors; a system error of a lower
        // layer passes on with its own number.
        const int value = e.code().value();
        const char *text = "Unknown error code";
        switch (value) {
        case ZEM_ERROR_CODE_InvalidCameraChannel:
            text = "Invalid camera channel";
            break;
        case ZEM_ERROR_CODE_InvalidArgument:
            text = "Invalid argument";
            break;
        case ZEM_ERROR_CODE_GrabTimeOut:
            text = "Acquisition timeout";
            break;
        case ZEM_ERROR_CODE_BrokenImage:
            text = "Image is broken";
            break;
        default:
            break;
        }
        return {value != 0 ? UINT32(value) : UINT32(ZEM_ERROR_CODE_Unknown), text};
    } catch (const std::exception &e) {
        return {ZEM_ERROR_CODE_ExtraErrorInformation, e.what()};
    } catch (...) {
        return {ZEM_ERROR_CODE_Unknown, "Unknown error"};
    }
}

} // namespace ZEM
