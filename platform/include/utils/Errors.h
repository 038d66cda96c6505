// Status codes returned by parcel and binder operations.
//
// A status_t is a signed 32-bit value: OK (0) or a negative error. The numbers are the ones a
// device build uses, so a status read off the wire or printed in a log means the same on both.
// Print one by name with statusToString(status): "DEAD_OBJECT", not -32.
#pragma once

#include <cstdint>
#include <string>

namespace android {

using status_t = int32_t;

enum : status_t {
    OK = 0,
    NO_ERROR = OK,
    UNKNOWN_ERROR = INT32_MIN,
    NO_MEMORY = -12,
    INVALID_OPERATION = -38,
    BAD_VALUE = -22,
    BAD_TYPE = UNKNOWN_ERROR + 1,
    NAME_NOT_FOUND = -2,
    PERMISSION_DENIED = -1,
    NO_INIT = -19,
    ALREADY_EXISTS = -17,
    DEAD_OBJECT = -32,
    FAILED_TRANSACTION = UNKNOWN_ERROR + 2,
    BAD_INDEX = -75,
    NOT_ENOUGH_DATA = -61,
    WOULD_BLOCK = -11,
    TIMED_OUT = -110,
    UNKNOWN_TRANSACTION = -74,
    FDS_NOT_ALLOWED = UNKNOWN_ERROR + 7,
    UNEXPECTED_NULL = UNKNOWN_ERROR + 8,
};

static_assert(BAD_TYPE == -2147483647);
static_assert(FAILED_TRANSACTION == -2147483646);
static_assert(FDS_NOT_ALLOWED == -2147483641);
static_assert(UNEXPECTED_NULL == -2147483640);

// The code's name ("BAD_TYPE"), or its number for a value without one.
std::string statusToString(status_t status);

}  // namespace android
