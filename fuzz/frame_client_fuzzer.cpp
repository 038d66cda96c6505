// The client side of the transport on arbitrary bytes from a service. A fake service listens at
// a name in a private directory and answers every connection with the input after its first
// byte, as it is (a greeting and replies, as far as the input holds them; on sequenced packets
// one message per whole frame and one for any rest), with real descriptors on each frame's first
// message as the first byte asks (see Attach), then closes its sending side. A client of this
// process looks the name up and, when it gets a binder, makes a call, a one-way call, a ping and
// a descriptor query. Each must come back with a status, soon: never a crash, never a hang, and
// a reply only when its status is OK; and once the binder is gone, no descriptor the fake sent
// is open in the client.
#include <atomic>
#include <mutex>
#include <thread>

#include <binder/Binder.h>
#include <binder/HostTransport.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include "FuzzSupport.h"

namespace {

using android::Parcel;
using android::status_t;
using namespace zvfuzz;

constexpr const char* kName = "zvfuzz.IFakeService/default";
constexpr const char* kSocketFile = "zvfuzz.IFakeService@default.sock";
constexpr const char* kLockFile = "zvfuzz.IFakeService@default.lock";
constexpr size_t kLimit = 64 * 1024;

// Accepts connections on its own thread and answers each with the current input. The
// connections stay open (their sending side shut) until the input is done with, so that every
// request the client sends finds a reader and the client sees the end of the bytes, not a reset.
class FakeService {
  public:
    FakeService() {
        // A real service, registered once in a directory of its own, shows which socket type
        // clients connect with; the fake listens with the same.
        android::host::setServiceDirectory(mRealDir.path());
        if (android::defaultServiceManager()->addService(android::String16("zvfuzz.IReal/default"),
                                                         android::sp<android::BBinder>::make()) ==
            android::OK) {
            mType = socketTypeAt(mRealDir.path() + "/zvfuzz.IReal@default.sock");
        }
        android::host::setServiceDirectory(mDir.path());
        android::host::setTransactionSizeLimit(kLimit);
        // Its name held as a registration holds it, so that lookups take the fake for one.
        mNameLock = zvtest::holdLock(mDir.path() + "/" + kLockFile);
        if (mType && mNameLock.valid()) {
            mListener = listenAt(mDir.path() + "/" + kSocketFile, mType);
        }
        if (mListener.valid()) mThread = std::thread([this] { run(); });
    }
    bool ok() const { return mListener.valid(); }

    void begin(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mLock);
        mAttach = attachOf(data, size);
        mInput.assign(size > 0 ? data + 1 : data, data + size);
    }
    // Closes every connection of the input just run.
    void end() {
        std::lock_guard<std::mutex> lock(mLock);
        mConnections.clear();
    }

  private:
    void run() {
        for (;;) {
            pollfd p{mListener.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            Fd conn(::accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!conn.valid()) continue;
            std::lock_guard<std::mutex> lock(mLock);
            // The input is small: it fits in the socket's buffer, or the client is not reading
            // this connection, and what is left of it does not matter.
            (void)sendAll(conn.get(), mType, mInput.data(), mInput.size(),
                          Clock::now() + std::chrono::milliseconds(100), mAttach);
            ::shutdown(conn.get(), SHUT_WR);
            mConnections.push_back(std::move(conn));
        }
    }

    TempDir mRealDir;
    TempDir mDir;
    int mType = 0;  // the socket type services listen with
    Fd mNameLock;
    Fd mListener;
    std::thread mThread;  // runs for the life of the process
    std::mutex mLock;     // guards mAttach, mInput and mConnections; taken alone
    Attach mAttach = Attach::kNone;
    Bytes mInput;
    std::vector<Fd> mConnections;
};

FakeService& fake() {
    static FakeService* f = new FakeService;
    return *f;
}

// Every status a transact may return is fine; a reply is only there with OK.
void call(const android::sp<android::IBinder>& binder, uint32_t code, uint32_t flags) {
    Parcel data, reply;
    (void)data.writeInt32(0x1234);
    const status_t st = binder->transact(code, data, &reply, flags);
    if (st != android::OK) check(reply.dataSize() == 0, "a failed call left a reply");
    check(reply.dataSize() <= kLimit, "a reply longer than the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeService& f = fake();
    if (!f.ok()) fail("the fake service could not listen");
    f.begin(data, size);
    {
        android::sp<android::IBinder> binder =
                android::defaultServiceManager()->checkService(android::String16(kName));
        if (binder) {
            call(binder, 1, 0);
            call(binder, 2, android::IBinder::FLAG_ONEWAY);
            (void)binder->pingBinder();
            (void)binder->getInterfaceDescriptor();
            (void)binder->isBinderAlive();
        }
    }  // the binder goes here, with every connection it holds
    f.end();
    check(attachedCopiesClosed(Clock::now() + std::chrono::seconds(5)),
          "descriptors the service sent are still open in the client");
    return 0;
}
