// The serving side of the transport on arbitrary bytes from a client. A service of this process
// is registered in a private directory; each input is written, as it is, into a fresh raw
// connection to it, whose sending side is then closed. Everything the service answers is read
// until it closes the connection, which it must do within a short deadline, and checked:
//   - the greeting comes first, then only REPLY frames, each whole and well formed;
//   - the replies answer, in order, a prefix of the input's well-formed two-way transactions, each
//     with the status and payload the service gives that request;
//   - when every frame of the input is well formed and the input ends where a frame ends, every
//     two-way transaction is answered.
#include <mutex>

#include <binder/Binder.h>
#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "FuzzSupport.h"

namespace {

using android::Parcel;
using android::status_t;
using namespace zvfuzz;

constexpr const char* kName = "zvfuzz.IFrames/default";
constexpr const char* kSocketFile = "zvfuzz.IFrames@default.sock";
// Small, so that announced lengths near the limit are cheap to reach.
constexpr size_t kLimit = 64 * 1024;
constexpr uint32_t kOneway = 0x01;

// What the service answers, by code; `answer` says the same for the checks.
enum : uint32_t { kEcho = 1, kFail = 2, kParse = 3 };

// The reply to `code` with `request`: its status and, when OK, its payload. Codes without a
// row here go to BBinder, which answers what it knows itself (ping, descriptor) or
// UNKNOWN_TRANSACTION; for those only the frame's form is checked.
bool answer(uint32_t code, const Bytes& request, status_t* status, Bytes* payload) {
    switch (code) {
        case kEcho:
            *status = android::OK;
            *payload = request;
            return true;
        case kFail:
            *status = android::BAD_VALUE;
            payload->clear();
            return true;
        default:
            return false;
    }
}

class FrameService : public android::BBinder {
  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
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
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }
};

struct Service {
    TempDir dir;
    std::string socket;
    bool ok = false;

    Service() {
        android::host::setServiceDirectory(dir.path());
        android::host::setTransactionSizeLimit(kLimit);
        android::ProcessState::self()->startThreadPool();
        ok = !dir.path().empty() &&
             android::defaultServiceManager()->addService(
                     android::String16(kName), android::sp<FrameService>::make()) == android::OK;
        socket = dir.path() + "/" + kSocketFile;
    }
};

Service& service() {
    static Service* s = new Service;  // lives for the process: its threads serve every input
    return *s;
}

void checkAnswers(const uint8_t* data, size_t size, const Bytes& answered) {
    // The greeting.
    check(answered.size() >= kFrameHeaderSize + kHelloPayloadSize, "no whole greeting");
    size_t rest = 0;
    const std::vector<Frame> frames = splitFrames(answered.data(), answered.size(), &rest);
    check(rest == answered.size(), "the service's output ends inside a frame");
    check(!frames.empty() && frames[0].kind == kKindHello, "the first frame is not a greeting");
    for (const Frame& f : frames) {
        check(f.magic == kFrameMagic && f.reserved == 0 && f.flags == 0, "malformed frame sent");
        check(f.length <= kLimit, "frame longer than the limit");
    }
    check(frames[0].length == kHelloPayloadSize && frames[0].code == 0, "malformed greeting");

    // The input's well-formed frames, up to the first that is not.
    size_t inputRest = 0;
    const std::vector<Frame> sent = splitFrames(data, size, &inputRest);
    std::vector<const Frame*> twoWay;
    bool allWellFormed = inputRest == size;
    for (const Frame& f : sent) {
        if (f.magic != kFrameMagic || f.kind != kKindTransaction || f.reserved != 0 ||
            f.length > kLimit) {
            allWellFormed = false;
            break;
        }
        if ((f.flags & ~kOneway) != 0) allWellFormed = false;
        if (!(f.flags & kOneway)) twoWay.push_back(&f);
    }

    const size_t replies = frames.size() - 1;
    check(replies <= twoWay.size(), "more replies than two-way transactions");
    for (size_t i = 0; i < replies; ++i) {
        const Frame& reply = frames[1 + i];
        check(reply.kind == kKindReply, "a frame after the greeting is not a REPLY");
        const auto status = static_cast<status_t>(reply.code);
        check(status == android::OK || reply.length == 0, "a failed reply carries a payload");
        status_t expected;
        Bytes payload;
        if (answer(twoWay[i]->code, twoWay[i]->payload, &expected, &payload)) {
            check(status == expected, "a reply's status is not the service's");
            check(reply.payload == payload, "a reply's payload is not the service's");
        }
    }
    if (allWellFormed) check(replies == twoWay.size(), "a two-way transaction went unanswered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Service& s = service();
    if (!s.ok) fail("the service could not be registered");
    Fd fd = connectTo(s.socket);
    check(fd.valid(), "cannot connect to the service");
    // Generous for one small input; a service that neither answers nor closes is a hang.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Written while the answers are read, so that a service answering a long series of small
    // frames never waits on this end.
    Bytes answered;
    bool written = false;
    size_t at = 0;
    uint8_t buf[16384];
    for (;;) {
        pollfd p{fd.get(), static_cast<short>(POLLIN | (written ? 0 : POLLOUT)), 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        check(ready == 1, "the service neither answered nor closed the connection in time");
        if (!written && (p.revents & POLLOUT)) {
            const ssize_t n =
                    at < size ? ::send(fd.get(), data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT)
                              : 0;
            if (n > 0) at += static_cast<size_t>(n);
            if (at >= size || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(fd.get(), SHUT_WR);
                written = true;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            answered.insert(answered.end(), buf, buf + n);
        }
    }
    checkAnswers(data, size, answered);
    return 0;
}
