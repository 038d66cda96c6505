// Parcel readers on arbitrary bytes. The first byte says how many of the bytes after it (up to
// 15) choose reads from kReads; the rest is the parcel. The reads run one after another, each at
// the cursor the previous one left, and then the whole parcel is read as a status header. Only
// crashes and sanitizer reports count: every result is thrown away.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

namespace {

using android::Parcel;
using android::String16;

template <typename T>
void readInto(const Parcel& p, android::status_t (Parcel::*read)(T*) const) {
    T value{};
    (void)(p.*read)(&value);
}

const std::function<void(const Parcel&)> kReads[] = {
        [](const Parcel& p) { readInto<int32_t>(p, &Parcel::readInt32); },
        [](const Parcel& p) { readInto<int64_t>(p, &Parcel::readInt64); },
        [](const Parcel& p) { readInto<bool>(p, &Parcel::readBool); },
        [](const Parcel& p) { readInto<String16>(p, &Parcel::readString16); },
        [](const Parcel& p) { readInto<std::optional<String16>>(p, &Parcel::readString16); },
        [](const Parcel& p) { readInto<std::string>(p, &Parcel::readUtf8FromUtf16); },
        [](const Parcel& p) {
            readInto<std::optional<std::string>>(p, &Parcel::readUtf8FromUtf16);
        },
        [](const Parcel& p) { readInto<std::vector<int32_t>>(p, &Parcel::readInt32Vector); },
        [](const Parcel& p) {
            readInto<std::optional<std::vector<int32_t>>>(p, &Parcel::readInt32Vector);
        },
        [](const Parcel& p) { readInto<std::vector<uint8_t>>(p, &Parcel::readByteVector); },
        [](const Parcel& p) {
            readInto<std::optional<std::vector<uint8_t>>>(p, &Parcel::readByteVector);
        },
        [](const Parcel& p) { readInto<std::vector<String16>>(p, &Parcel::readString16Vector); },
        [](const Parcel& p) {
            uint8_t raw[7];
            (void)p.read(raw, sizeof(raw));
        },
        [](const Parcel& p) { (void)p.enforceInterface(String16(u"a.b")); },
        [](const Parcel& p) { (void)p.enforceNoDataAvail(); },
        // A cursor taken from the data: negative values and values past the end included.
        [](const Parcel& p) { p.setDataPosition(static_cast<uint32_t>(p.readInt32())); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t reads = std::min<size_t>(data[0] % 16, size - 1);
    Parcel parcel;
    if (parcel.setData(data + 1 + reads, size - 1 - reads) != android::OK) return 0;
    for (size_t i = 0; i < reads; ++i)
        kReads[data[1 + i] % std::size(kReads)](parcel);
    parcel.setDataPosition(0);
    android::binder::Status status;
    (void)status.readFromParcel(parcel);
    return 0;
}
