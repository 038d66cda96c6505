// The service behind the frame fuzzers: the serving-side target runs it, and the seed writer
// captures its traffic, so that every seed's replies are the ones the target expects.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <vector>

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

namespace zvfuzz {

// Its codes: echo the request, fail with BAD_VALUE, parse the request as a service would, or
// reply with a descriptor (a copy of /dev/null that the reply owns).
enum : uint32_t { kEcho = 1, kFail = 2, kParse = 3, kDescriptor = 4 };

class FrameService : public android::BBinder {
  protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        switch (code) {
            case kEcho:
                return reply->setData(data.data(), data.dataSize());
            case kFail:
                return android::BAD_VALUE;
            case kParse: {
                // A request read as a service would read one.
                android::String16 s;
                std::vector<int32_t> v;
                (void)data.readString16(&s);
                (void)data.readInt32Vector(&v);
                return reply->writeInt32(static_cast<int32_t>(v.size()));
            }
            case kDescriptor: {
                static const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                return reply->writeDupFileDescriptor(null);
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }
};

}  // namespace zvfuzz
