// The package's parcelables read from arbitrary bytes. The first byte picks the type (bit 0:
// MsgPayload or TovraTestResult) and the way in (bit 1: bare readFromParcel, or readParcelable
// with its presence word); the rest is the parcel. Whatever reads successfully must write and
// read back to an equal value: reading and writing are mirror images.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <binder/Parcel.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/TovraTestResult.h>

namespace {

using android::OK;
using android::Parcel;

template <typename T>
void readAndRoundTrip(const uint8_t* data, size_t size, bool framed) {
    Parcel in;
    if (in.setData(data, size) != OK) return;
    T value;
    if ((framed ? in.readParcelable(&value) : value.readFromParcel(&in)) != OK) return;

    Parcel out;
    T again;
    if (out.writeParcelable(value) != OK) std::abort();
    out.setDataPosition(0);
    if (out.readParcelable(&again) != OK || !(again == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool framed = data[0] & 2;
    if (data[0] & 1) {
        readAndRoundTrip<vendor::zavex::hardware::zvchipsrvtovra::TovraTestResult>(
                data + 1, size - 1, framed);
    } else {
        readAndRoundTrip<vendor::zavex::hardware::zvchipsrvtovra::MsgPayload>(data + 1, size - 1,
                                                                              framed);
    }
    return 0;
}
