/*
 * Turns a status code into text: the constant's own name for a listed code, the decimal number for
 * others.
 */
#include <utils/Errors.h>

namespace android {

std::string statusToString(status_t status) {
    switch (status) {
// Two listed names sharing one value would be duplicate case labels and fail to compile.
#define NAME(code) \
    case code:     \
        return #code;
        NAME(OK)
        NAME(UNKNOWN_ERROR)
        NAME(NO_MEMORY)
        NAME(INVALID_OPERATION)
        NAME(BAD_VALUE)
        NAME(BAD_TYPE)
        NAME(NAME_NOT_FOUND)
        NAME(PERMISSION_DENIED)
        NAME(NO_INIT)
        NAME(ALREADY_EXISTS)
        NAME(DEAD_OBJECT)
        NAME(FAILED_TRANSACTION)
        NAME(BAD_INDEX)
        NAME(NOT_ENOUGH_DATA)
        NAME(WOULD_BLOCK)
        NAME(TIMED_OUT)
        NAME(UNKNOWN_TRANSACTION)
        NAME(FDS_NOT_ALLOWED)
        NAME(UNEXPECTED_NULL)
#undef NAME
    }
    // An unlisted 7, say, comes back as "status 7".
    return "status " + std::to_string(status);
}

}  // namespace android
