// Readers under bad input, driven by the vectors in vectors/: one small commented file per case.
//
//   # What is wrong with these bytes, in a line.
//   read: string16              one of the readers named in readers() below
//   bytes: 01000000 61006200    the whole parcel, in hex (may be empty)
//   position: 64                optional: where the cursor stands when the read starts
//   status: UNEXPECTED_NULL     the status_t the read must return, by name
//
// Besides the status, every run checks what a failed read leaves behind (an empty string, an
// unchanged vector, a Status set from the failing status_t) and that no allocation made during
// the read is larger than kAllocationBound: the vectors are tiny, so a reader that sized a buffer
// from a count it had not checked against the data would ask for far more.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include "AllocationProbe.h"
#include "PlatformTestSupport.h"

namespace {

using android::OK;
using android::Parcel;
using android::status_t;
using android::statusToString;
using android::String16;
using android::binder::Status;

constexpr size_t kAllocationBound = 1024;

struct Vector {
    std::string name;
    std::string error;  // set when the file itself is malformed
    std::string reader;
    std::vector<uint8_t> bytes;
    std::optional<size_t> position;
    std::string status;
};

void PrintTo(const Vector& v, std::ostream* os) {
    *os << v.name << ".vec";
}

std::string trim(const std::string& s) {
    const size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

Vector parseVector(const std::filesystem::path& path) {
    Vector v;
    v.name = path.stem().string();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        const std::string key = trim(line.substr(0, colon));
        const std::string value = colon == std::string::npos ? "" : trim(line.substr(colon + 1));
        if (key == "read") {
            v.reader = value;
        } else if (key == "bytes") {
            v.bytes = platformtest::fromHex(value);
        } else if (key == "position") {
            v.position = std::stoull(value);
        } else if (key == "status") {
            v.status = value;
        } else {
            v.error = "unknown key '" + key + "'";
        }
    }
    if (v.reader.empty() || v.status.empty()) v.error = "needs 'read:' and 'status:'";
    return v;
}

std::vector<Vector> loadVectors() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(ZV_PARCEL_VECTORS_DIR)) {
        if (entry.path().extension() == ".vec") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Vector> vectors;
    for (const auto& file : files)
        vectors.push_back(parseVector(file));
    return vectors;
}

// Runs `read` under the allocation probe and checks the bound.
status_t probed(const std::function<status_t()>& read) {
    status_t err = OK;
    const size_t largest = platformtest::largestAllocationDuring([&] { err = read(); });
    if (platformtest::allocationProbeWorks()) {
        EXPECT_LE(largest, kAllocationBound) << "a read allocated " << largest << " bytes";
    }
    return err;
}

// Each reader makes one read at the cursor and checks what a failure leaves behind.
using Reader = std::function<status_t(const Parcel&)>;

template <typename T>
Reader unchangedOnFailure(T stale, status_t (Parcel::*read)(T*) const) {
    return [stale, read](const Parcel& p) {
        T out = stale;
        const status_t err = probed([&] { return (p.*read)(&out); });
        if (err != OK) {
            EXPECT_EQ(out, stale) << "a failed read changed its output";
        }
        return err;
    };
}

template <typename T>
Reader zeroFromValueForm(status_t (Parcel::*read)(T*) const, T (Parcel::*value)() const) {
    return [read, value](const Parcel& p) {
        const size_t start = p.dataPosition();
        T out{};
        const status_t err = probed([&] { return (p.*read)(&out); });
        if (err != OK) {
            p.setDataPosition(start);
            EXPECT_EQ((p.*value)(), T{}) << "the value-returning read of failed data";
        }
        return err;
    };
}

const std::map<std::string, Reader>& readers() {
    static const std::map<std::string, Reader> kReaders = {
            {"int32", zeroFromValueForm<int32_t>(&Parcel::readInt32, &Parcel::readInt32)},
            {"int64", zeroFromValueForm<int64_t>(&Parcel::readInt64, &Parcel::readInt64)},
            {"bool", zeroFromValueForm<bool>(&Parcel::readBool, &Parcel::readBool)},
            {"string16",
             [](const Parcel& p) {
                 String16 out(u"stale");
                 const status_t err = probed([&] { return p.readString16(&out); });
                 if (err != OK) {
                     EXPECT_TRUE(out.empty()) << "a failed read leaves the string empty";
                 }
                 return err;
             }},
            {"nullable-string16", unchangedOnFailure<std::optional<String16>>(
                                          String16(u"stale"), &Parcel::readString16)},
            {"utf8", unchangedOnFailure<std::string>("stale", &Parcel::readUtf8FromUtf16)},
            {"int32-vector",
             unchangedOnFailure<std::vector<int32_t>>({7}, &Parcel::readInt32Vector)},
            {"byte-vector", unchangedOnFailure<std::vector<uint8_t>>({7}, &Parcel::readByteVector)},
            {"string16-vector", unchangedOnFailure<std::vector<String16>>(
                                        {String16(u"stale")}, &Parcel::readString16Vector)},
            {"parcelable",
             [](const Parcel& p) {
                 platformtest::Int32Parcelable out;
                 return probed([&] { return p.readParcelable(&out); });
             }},
            {"status",
             [](const Parcel& p) {
                 Status out = Status::fromServiceSpecificError(7, "stale");
                 const status_t err = probed([&] { return out.readFromParcel(p); });
                 if (err != OK) {
                     EXPECT_EQ(out, Status::fromStatusT(err));
                 }
                 return err;
             }},
    };
    return kReaders;
}

class ParcelBadInput : public ::testing::TestWithParam<Vector> {};

TEST_P(ParcelBadInput, ReaderReturnsTheExpectedStatusAndLeavesNoHalfResult) {
    const Vector& v = GetParam();
    ASSERT_TRUE(v.error.empty()) << v.name << ".vec: " << v.error;
    const auto reader = readers().find(v.reader);
    ASSERT_NE(reader, readers().end()) << "no reader named '" << v.reader << "'";

    Parcel parcel;
    ASSERT_EQ(parcel.setData(v.bytes.data(), v.bytes.size()), OK);
    if (v.position) parcel.setDataPosition(*v.position);
    EXPECT_EQ(statusToString(reader->second(parcel)), v.status);
}

INSTANTIATE_TEST_SUITE_P(Vectors, ParcelBadInput, ::testing::ValuesIn(loadVectors()),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                             std::string name = info.param.name;
                             std::replace_if(
                                     name.begin(), name.end(),
                                     [](char c) {
                                         return !std::isalnum(static_cast<unsigned char>(c));
                                     },
                                     '_');
                             return name;
                         });

}  // namespace
