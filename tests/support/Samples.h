// Fully populated sample values of the package's parcelables, shared by the test suites.
//
// Every MsgPayload member differs from its initial value, and the values reach the corners of the
// encodings: negative and extreme ints, a string whose size needs padding, non-ASCII text with a
// surrogate pair, an empty string inside the array, and a byte count that is not a multiple of 4.
// The TovraTestResult sample mixes true and false so that a swapped field shows.
#pragma once

#include <cstdint>
#include <limits>

#include <utils/String16.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/TovraTestResult.h>

namespace zvtest {

inline ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload sampleMsgPayload() {
    ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload p;
    p.intValue1 = 42;
    p.intValue2 = -7;
    p.intArray = {0, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
    p.stringValue = ::android::String16(u"Gr\u00fc\u00dfe \U0001F600");
    p.stringArray = {::android::String16(u"alpha"), ::android::String16(),
                     ::android::String16(u"\u00fc")};
    p.byteArray = {0x00, 0x7f, 0x80, 0xff, 0x01};
    return p;
}

inline ::vendor::zavex::hardware::zvchipsrvtovra::TovraTestResult sampleTovraTestResult() {
    ::vendor::zavex::hardware::zvchipsrvtovra::TovraTestResult r;
    r.result1 = true;
    r.result2 = false;
    r.result3 = true;
    r.result4 = true;
    return r;
}

}  // namespace zvtest
