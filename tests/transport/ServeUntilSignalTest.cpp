// serveUntilSignal: a service stopped by SIGTERM or SIGINT with a call in progress finishes the
// call, sends its reply, then removes its files and exits 0; a second signal meanwhile changes
// nothing. In this process: the calls it refuses, and the dispositions it puts back.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::INVALID_OPERATION;
using android::OK;
using android::Parcel;
using android::sp;
using android::String16;

constexpr const char* kName = "binderhost.test.ITestService/stop";
constexpr const char* kSocketFile = "binderhost.test.ITestService@stop.sock";
constexpr const char* kLockFile = "binderhost.test.ITestService@stop.lock";

class ServeUntilSignalTest : public TransportTest {
  protected:
    bool exists(const char* file) const {
        struct stat st;
        return ::lstat(socketPath(file).c_str(), &st) == 0;
    }
};

TEST_F(ServeUntilSignalTest, ACallInProgressFinishesAndItsReplyArrivesBeforeTheFilesGo) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        // One connection at most: a second client waits in the backlog, unaccepted, until the
        // listening socket closes, which it sees at once.
        auto service = startService(kName, {"--until-signal", "--max-connections", "1"});
        ASSERT_TRUE(service);
        const sp<android::IBinder> binder = lookup(kName);
        ASSERT_TRUE(binder);
        auto held = std::async(std::launch::async, [&binder] {
            Parcel data, reply;
            const android::status_t st = binder->transact(kHold, data, &reply);
            return st == OK ? reply.readInt32() : st;
        });
        ASSERT_TRUE(service->waitFor(kNotifyHeld));
        RawConnection queued(socketPath(kSocketFile));
        ASSERT_TRUE(queued.connected());
        ASSERT_TRUE(queued.stillOpen()) << "a second connection was taken at the cap";

        ASSERT_EQ(::kill(service->pid(), signal), 0);
        ASSERT_TRUE(queued.waitForClose()) << "the service did not stop accepting";
        // Stopping: new clients are refused, but the name stays the service's while it serves.
        EXPECT_TRUE(exists(kSocketFile));
        EXPECT_TRUE(exists(kLockFile));
        // Another signal while the call runs is ignored.
        ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);

        service->send(kCommandRelease);
        EXPECT_EQ(resultWithinDeadline(held, "the held call"), 1) << "no reply, or not the call's";
        EXPECT_EQ(service->wait(), 0);
        EXPECT_FALSE(exists(kSocketFile));
        EXPECT_FALSE(exists(kLockFile));
    }
}

// Answers every call with what serveUntilSignal says when a binder thread calls it.
class CallsServeUntilSignal : public android::BBinder {
  protected:
    android::status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
        return reply->writeInt32(android::host::serveUntilSignal());
    }
};

bool ourHandlerIsInstalled() {
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    return current.sa_handler != SIG_DFL;
}

TEST_F(ServeUntilSignalTest, InThisProcessItRefusesASecondCallAndPutsTheDispositionsBack) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    ASSERT_EQ(before.sa_handler, SIG_DFL) << "the test needs SIGTERM at its default";
    ASSERT_EQ(android::defaultServiceManager()->addService(String16(kName),
                                                           sp<CallsServeUntilSignal>::make()),
              OK);
    android::ProcessState::self()->startThreadPool();
    std::atomic<int> caught{0};
    auto serving = std::async(std::launch::async, [&caught] {
        int signal = 0;
        const android::status_t st = android::host::serveUntilSignal(&signal);
        caught = signal;
        return st;
    });
    // The handler is in place once the call serves: only then may SIGTERM be sent.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!ourHandlerIsInstalled()) {
        if (std::chrono::steady_clock::now() > until) failHung("serveUntilSignal's start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(android::host::serveUntilSignal(), INVALID_OPERATION) << "a second call at once";
    const sp<android::IBinder> self = lookup(kName);
    ASSERT_TRUE(self);
    Parcel data, reply;
    ASSERT_EQ(self->transact(1, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), INVALID_OPERATION) << "a call on a binder thread";

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(resultWithinDeadline(serving, "serveUntilSignal"), OK);
    EXPECT_EQ(caught.load(), SIGTERM);
    EXPECT_FALSE(exists(kSocketFile));
    EXPECT_FALSE(ourHandlerIsInstalled()) << "SIGTERM's disposition was not put back";
}

}  // namespace
}  // namespace transport_test
