// Per-type test data for the sized parcelables: a golden value with its hand-derived bytes, where
// each of its fields ends in the body, a second value that differs from it in every field, and a
// way to copy single fields between objects (to build "these fields read, the rest untouched").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <utils/String16.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/TovraTestResult.h>

#include "Samples.h"

namespace zvtest {

using ::android::String16;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;
using ::vendor::zavex::hardware::zvchipsrvtovra::TovraTestResult;

template <typename T>
struct ParcelableCases;

template <>
struct ParcelableCases<MsgPayload> {
    static MsgPayload golden() {
        MsgPayload p;
        p.intValue1 = 1;
        p.intValue2 = -2;
        p.intArray = {7, -1};
        p.stringValue = String16(u"h\u00e9");
        p.stringArray = {String16(u"ab"), String16()};
        p.byteArray = {0x01, 0xff, 0x80};
        return p;
    }
    static constexpr const char* kGoldenHex =
            "44000000"                                               // length 68
            "01000000"                                               // intValue1 1
            "feffffff"                                               // intValue2 -2
            "02000000 07000000 ffffffff"                             // intArray [7, -1]
            "02000000 6800e900 00000000"                             // "hé", zero unit, padding
            "02000000 02000000 61006200 00000000 00000000 00000000"  // ["ab", ""]
            "03000000 01ff8000";                                     // [01, ff, 80], padding
    // Offsets where the length word and each field end.
    static std::vector<size_t> bodyEnds() { return {4, 8, 12, 24, 36, 60, 68}; }
    static constexpr const char* kGoldenString =
            "MsgPayload{intValue1: 1, intValue2: -2, intArray: [7, -1], stringValue: \"h\u00e9\", "
            "stringArray: [\"ab\", \"\"], byteArray: [0x01, 0xff, 0x80]}";

    // A newly constructed object: zeros, an empty vector count, the empty string's zero unit.
    static constexpr const char* kDefaultHex =
            "20000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000";
    static constexpr const char* kDefaultString =
            "MsgPayload{intValue1: 0, intValue2: 0, intArray: [], stringValue: \"\", "
            "stringArray: [], byteArray: []}";

    static MsgPayload other() {
        MsgPayload p;
        p.intValue1 = 100;
        p.intValue2 = 200;
        p.intArray = {9};
        p.stringValue = String16(u"old");
        p.stringArray = {String16(u"x")};
        p.byteArray = {0x42};
        return p;
    }
    static MsgPayload sample() { return sampleMsgPayload(); }

    static constexpr size_t kFieldCount = 6;
    static void copyField(size_t field, const MsgPayload& from, MsgPayload* to) {
        switch (field) {
            case 0:
                to->intValue1 = from.intValue1;
                break;
            case 1:
                to->intValue2 = from.intValue2;
                break;
            case 2:
                to->intArray = from.intArray;
                break;
            case 3:
                to->stringValue = from.stringValue;
                break;
            case 4:
                to->stringArray = from.stringArray;
                break;
            case 5:
                to->byteArray = from.byteArray;
                break;
        }
    }
};

template <>
struct ParcelableCases<TovraTestResult> {
    static TovraTestResult golden() {
        TovraTestResult r;
        r.result1 = true;
        r.result2 = false;
        r.result3 = true;
        r.result4 = true;
        return r;
    }
    static constexpr const char* kGoldenHex = "14000000 01000000 00000000 01000000 01000000";
    static std::vector<size_t> bodyEnds() { return {4, 8, 12, 16, 20}; }
    static constexpr const char* kGoldenString =
            "TovraTestResult{result1: true, result2: false, result3: true, result4: true}";

    static constexpr const char* kDefaultHex = "14000000 00000000 00000000 00000000 00000000";
    static constexpr const char* kDefaultString =
            "TovraTestResult{result1: false, result2: false, result3: false, result4: false}";

    static TovraTestResult other() {
        TovraTestResult r;
        r.result1 = false;
        r.result2 = true;
        r.result3 = false;
        r.result4 = false;
        return r;
    }
    static TovraTestResult sample() { return sampleTovraTestResult(); }

    static constexpr size_t kFieldCount = 4;
    static void copyField(size_t field, const TovraTestResult& from, TovraTestResult* to) {
        switch (field) {
            case 0:
                to->result1 = from.result1;
                break;
            case 1:
                to->result2 = from.result2;
                break;
            case 2:
                to->result3 = from.result3;
                break;
            case 3:
                to->result4 = from.result4;
                break;
        }
    }
};

// `base` with its first `count` fields taken from `from`: what a reader that starts from `base`
// holds after a body that carries only those fields.
template <typename T>
T withFirstFields(const T& base, const T& from, size_t count) {
    T result = base;
    for (size_t i = 0; i < count; ++i)
        ParcelableCases<T>::copyField(i, from, &result);
    return result;
}

}  // namespace zvtest
