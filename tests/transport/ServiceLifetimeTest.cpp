// Services that die, are replaced, shut down, or lose a client in the middle of a call.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::DEAD_OBJECT;
using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::String16;
using android::wp;

constexpr const char* kName = "binderhost.test.ITestService/default";
constexpr const char* kSocketFile = "binderhost.test.ITestService@default.sock";

// Counts its obituaries and remembers the binder each one named.
class Recipient : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>& who) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mWho.push_back(who.unsafe_get());
        }
        mDied.count();
    }
    bool waitForDeath() { return mDied.waitFor(1); }
    int deaths() { return mDied.value(); }
    std::vector<IBinder*> who() {
        std::lock_guard<std::mutex> lock(mLock);
        return mWho;
    }

  private:
    Latch mDied;
    std::mutex mLock;
    std::vector<IBinder*> mWho;
};

class ServiceLifetimeTest : public TransportTest {
  protected:
    bool socketFileExists() const {
        struct stat st;
        return ::lstat(socketPath(kSocketFile).c_str(), &st) == 0;
    }
};

TEST_F(ServiceLifetimeTest, CallInFlightReturnsDeadObjectWhenTheServiceIsKilled) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    auto recipient = android::sp<Recipient>::make();
    ASSERT_EQ(binder->linkToDeath(recipient), OK);

    auto call = std::async(std::launch::async, [&] {
        Parcel data, reply;
        return binder->transact(kBlock, data, &reply);
    });
    ASSERT_TRUE(service->waitFor(kNotifyBlocked));
    service->kill();
    EXPECT_EQ(resultWithinDeadline(call), DEAD_OBJECT);

    ASSERT_TRUE(recipient->waitForDeath());
    EXPECT_EQ(echo(binder), DEAD_OBJECT);
    EXPECT_EQ(binder->pingBinder(), DEAD_OBJECT);
    EXPECT_FALSE(binder->isBinderAlive());
    EXPECT_EQ(binder->linkToDeath(android::sp<Recipient>::make()), DEAD_OBJECT);
    EXPECT_EQ(recipient->deaths(), 1);
    EXPECT_EQ(recipient->who(), std::vector<IBinder*>{binder.get()});
}

TEST_F(ServiceLifetimeTest, ServiceKilledBetweenCallsTellsEachRecipientOnce) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    ASSERT_EQ(echo(binder), OK);

    auto first = android::sp<Recipient>::make();
    auto second = android::sp<Recipient>::make();
    auto unlinked = android::sp<Recipient>::make();
    int cookie = 0;
    ASSERT_EQ(binder->linkToDeath(first), OK);
    ASSERT_EQ(binder->linkToDeath(second, &cookie), OK);
    ASSERT_EQ(binder->linkToDeath(unlinked), OK);
    wp<IBinder::DeathRecipient> removed;
    EXPECT_EQ(binder->unlinkToDeath(unlinked, nullptr, 0, &removed), OK);
    EXPECT_EQ(removed.unsafe_get(), unlinked.get());
    EXPECT_EQ(binder->unlinkToDeath(unlinked), android::NAME_NOT_FOUND);
    EXPECT_EQ(binder->unlinkToDeath(second), android::NAME_NOT_FOUND);  // wrong cookie

    service->kill();
    ASSERT_TRUE(first->waitForDeath());
    ASSERT_TRUE(second->waitForDeath());
    EXPECT_EQ(echo(binder), DEAD_OBJECT);
    EXPECT_FALSE(binder->isBinderAlive());
    EXPECT_EQ(first->deaths(), 1);
    EXPECT_EQ(second->deaths(), 1);
    EXPECT_EQ(unlinked->deaths(), 0);
    EXPECT_EQ(first->who(), std::vector<IBinder*>{binder.get()});
    EXPECT_EQ(binder->unlinkToDeath(first), DEAD_OBJECT);
}

TEST_F(ServiceLifetimeTest, NewRegistrationGivesAFreshBinderAndTheOldOneStaysDead) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> old = lookup(kName);
    ASSERT_TRUE(old);
    service->kill();
    // The dead service's socket file is still there; it must not block the next one.
    EXPECT_TRUE(socketFileExists());
    EXPECT_EQ(lookup(kName), nullptr);

    auto replacement = startService(kName);
    ASSERT_TRUE(replacement);
    sp<IBinder> fresh = android::defaultServiceManager()->waitForService(String16(kName));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.get(), old.get());
    EXPECT_EQ(echo(fresh), OK);
    EXPECT_EQ(echo(old), DEAD_OBJECT);
    Parcel data, reply;
    ASSERT_EQ(fresh->transact(kWhoIsCalling, data, &reply), OK);
    reply.readInt32();
    reply.readInt32();
    EXPECT_EQ(reply.readInt32(), replacement->pid());
}

TEST_F(ServiceLifetimeTest, WaitForServiceReturnsOnceTheServiceRegisters) {
    auto waiter = std::async(std::launch::async, [] {
        return android::defaultServiceManager()->waitForService(String16(kName));
    });
    // Not ASSERT: returning here would leave the waiter's future to wait for ever.
    auto service = startService(kName);
    EXPECT_TRUE(service);
    sp<IBinder> binder = resultWithinDeadline(waiter, "waitForService");
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
}

TEST_F(ServiceLifetimeTest, LiveServiceMakesAddServiceFailWithAlreadyExists) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    auto local = sp<android::BBinder>::make();
    EXPECT_EQ(android::defaultServiceManager()->addService(String16(kName), local),
              android::ALREADY_EXISTS);
    // A second process fails the same way and leaves the first one serving.
    auto second = ServiceProcess::start({"--dir", mDir.path(), "--name", kName});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->waitFor(kNotifyFailed));
    EXPECT_EQ(second->wait(), 1);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
}

TEST_F(ServiceLifetimeTest, CleanShutdownRemovesTheSocketAndTellsClients) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    auto recipient = android::sp<Recipient>::make();
    ASSERT_EQ(binder->linkToDeath(recipient), OK);
    ASSERT_TRUE(socketFileExists());

    // Exit status 0 also means that leak checking, when built in, found nothing.
    EXPECT_EQ(service->stop(), 0);
    EXPECT_FALSE(socketFileExists());
    ASSERT_TRUE(recipient->waitForDeath());
    EXPECT_EQ(echo(binder), DEAD_OBJECT);
    EXPECT_TRUE(android::defaultServiceManager()->listServices().empty());
}

TEST_F(ServiceLifetimeTest, ClientThatDisappearsMidCallCostsTheServiceOnlyThatCall) {
    // One binder thread: were it stuck on the lost client's reply, nothing else would be served.
    auto service = startService(kName, {"--max-threads", "1"});
    ASSERT_TRUE(service);
    auto holder = startClient(kName, {"--hold"});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(service->waitFor(kNotifyHeld));
    holder->kill();
    // The held call now finishes for a client that is gone; its reply has nowhere to go.
    service->send(kCommandRelease);

    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
    Parcel data, reply;
    ASSERT_EQ(binder->transact(kWhoIsCalling, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), ::getpid());
    EXPECT_EQ(service->stop(), 0);
}

TEST_F(ServiceLifetimeTest, ServiceThatForkedEndsItsCallsAndFreesItsNameWhenKilled) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    auto recipient = android::sp<Recipient>::make();
    ASSERT_EQ(binder->linkToDeath(recipient), OK);
    service->send(kCommandFork);
    ASSERT_TRUE(service->waitFor(kNotifyForked));
    pid_t child = 0;
    ASSERT_TRUE(service->nextPid(&child));
    // Should the child hold on to what it inherited, the call below would never end: the
    // child is killed when the test fails, so that the failure is reported.
    struct KillUnlessExited {
        pid_t pid;
        ~KillUnlessExited() {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } guard{child};

    auto call = std::async(std::launch::async, [&] {
        Parcel data, reply;
        return binder->transact(kBlock, data, &reply);
    });
    ASSERT_TRUE(service->waitFor(kNotifyBlocked));
    service->kill();
    // The child holds no copy of the call's connection, of the lookup's, nor of the listener.
    const bool ended = call.wait_for(kDeadline) == std::future_status::ready;
    if (!ended) ::kill(child, SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_EQ(call.get(), DEAD_OBJECT);
    EXPECT_TRUE(recipient->waitForDeath());
    EXPECT_EQ(lookup(kName), nullptr);

    // Nor of the name's lock: a new service registers while the child lives on.
    auto replacement = startService(kName);
    ASSERT_TRUE(replacement);
    sp<IBinder> fresh = lookup(kName);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(echo(fresh), OK);

    // The child quits cleanly on the commands its parent took: its exit neither hangs nor
    // removes the new service's socket.
    service->send(kCommandQuit);
    ASSERT_TRUE(service->waitForPipeClosed());
    guard.pid = 0;
    EXPECT_TRUE(socketFileExists());
    EXPECT_EQ(echo(fresh), OK);
}

TEST_F(ServiceLifetimeTest, ChildOfAServiceExitingLeavesTheServiceServing) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    ASSERT_EQ(echo(binder), OK);
    // The child shuts the transport down and exits; the service waits for it.
    service->send(kCommandForkExit);
    ASSERT_TRUE(service->waitFor(kNotifyChildExited));
    EXPECT_TRUE(socketFileExists());
    EXPECT_EQ(echo(binder), OK);
    EXPECT_TRUE(binder->isBinderAlive());
    EXPECT_EQ(android::defaultServiceManager()->listServices(),
              std::vector<String16>{String16(kName)});
    EXPECT_EQ(service->stop(), 0);
}

TEST_F(ServiceLifetimeTest, ServiceInThisProcessIsReachedThroughItsSocket) {
    android::ProcessState::self()->startThreadPool();
    ASSERT_EQ(android::defaultServiceManager()->addService(String16(kName), sp<HeldEcho>::make()),
              OK);
    EXPECT_EQ(android::defaultServiceManager()->addService(String16(kName), sp<HeldEcho>::make()),
              android::ALREADY_EXISTS);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(binder->localBinder(), nullptr);
    EXPECT_EQ(echo(binder), OK);
    EXPECT_EQ(android::host::shutdownTransport(), OK);
    EXPECT_FALSE(socketFileExists());
    EXPECT_EQ(echo(binder), DEAD_OBJECT);
}

TEST_F(ServiceLifetimeTest, FailedServingThreadIsReportedAndItsServicesDie) {
    class Local : public android::BBinder {};
    android::ProcessState::self()->startThreadPool();
    ASSERT_EQ(android::defaultServiceManager()->addService(String16(kName), sp<Local>::make()), OK);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    auto recipient = android::sp<Recipient>::make();
    ASSERT_EQ(binder->linkToDeath(recipient), OK);
    const uint64_t before = android::host::transportStats().backgroundFailures;

    android::host::failNextReadinessWait(android::host::BackgroundThread::kServing);
    // Its clients see the service die; this process registers nothing more.
    ASSERT_TRUE(recipient->waitForDeath());
    EXPECT_EQ(binder->pingBinder(), DEAD_OBJECT);
    EXPECT_EQ(android::host::transportStats().backgroundFailures, before + 1);
    EXPECT_NE(android::defaultServiceManager()->addService(String16("other"), sp<Local>::make()),
              OK);
    EXPECT_EQ(lookup(kName), nullptr);

    // Shutting down clears the failure: the transport serves again.
    EXPECT_EQ(android::host::shutdownTransport(), OK);
    android::ProcessState::self()->startThreadPool();
    ASSERT_EQ(android::defaultServiceManager()->addService(String16(kName), sp<Local>::make()), OK);
    sp<IBinder> again = lookup(kName);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pingBinder(), OK);
}

TEST_F(ServiceLifetimeTest, FailedDeathWatcherIsReportedByLaterLinks) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    // The first link starts the watcher; the failure comes at its next wait.
    ASSERT_EQ(binder->linkToDeath(android::sp<Recipient>::make()), OK);
    const uint64_t before = android::host::transportStats().backgroundFailures;
    android::host::failNextReadinessWait(android::host::BackgroundThread::kDeathWatcher);
    EXPECT_EQ(android::host::transportStats().backgroundFailures, before + 1);
    EXPECT_NE(binder->linkToDeath(android::sp<Recipient>::make()), OK);
    // Calls do not need the watcher.
    EXPECT_EQ(echo(binder), OK);
}

TEST_F(ServiceLifetimeTest, ThreadsThatCannotStartAreReportedAndTheTransportServesOn) {
    using android::host::BackgroundThread;
    using android::host::failNextThreadStart;
    auto failures = [] { return android::host::transportStats().threadStartFailures; };
    auto service = sp<HeldEcho>::make();
    const uint64_t before = failures();

    // The thread that accepts connections: addService says so, and registers nothing.
    failNextThreadStart(BackgroundThread::kServing);
    EXPECT_EQ(android::defaultServiceManager()->addService(String16(kName), service),
              android::WOULD_BLOCK);
    EXPECT_EQ(failures(), before + 1);
    EXPECT_FALSE(socketFileExists());

    // The pool's first thread: counted, and started at the next registration.
    failNextThreadStart(BackgroundThread::kServing);
    android::ProcessState::self()->startThreadPool();
    EXPECT_EQ(failures(), before + 2);
    ASSERT_EQ(android::defaultServiceManager()->addService(String16(kName), service), OK);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);

    // A thread to grow the pool: its only thread takes a held call, finds no other waiting and
    // cannot add one. The next call waits for that thread instead of failing.
    failNextThreadStart(BackgroundThread::kServing);
    service->hold(true);
    auto held = std::async(std::launch::async, [&] { return echo(binder); });
    ASSERT_TRUE(service->entered.waitFor(1));
    EXPECT_EQ(failures(), before + 3);
    auto next = std::async(std::launch::async, [&] { return echo(binder); });
    service->hold(false);
    EXPECT_EQ(resultWithinDeadline(held), OK);
    EXPECT_EQ(resultWithinDeadline(next), OK);

    // The death watcher: linkToDeath says so; a later link starts it.
    auto recipient = sp<Recipient>::make();
    failNextThreadStart(BackgroundThread::kDeathWatcher);
    EXPECT_EQ(binder->linkToDeath(recipient), android::WOULD_BLOCK);
    EXPECT_EQ(failures(), before + 4);
    EXPECT_EQ(binder->linkToDeath(recipient), OK);

    // Only threads that exist were counted, so stopping waits for nothing that never ran.
    auto stopped =
            std::async(std::launch::async, [] { return android::host::shutdownTransport(); });
    EXPECT_EQ(resultWithinDeadline(stopped, "shutdownTransport"), OK);
    EXPECT_EQ(echo(binder), DEAD_OBJECT);
}

TEST_F(ServiceLifetimeTest, PoolThreadsAreNamedAsOnADevice) {
    // Answers the name of the thread that serves the call.
    class ThreadName : public android::BBinder {
      protected:
        android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags) override {
            if (code != kEcho) return BBinder::onTransact(code, data, reply, flags);
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof(name));
            return reply->writeUtf8AsUtf16(std::string(name));
        }
    };
    android::ProcessState::self()->startThreadPool();
    ASSERT_EQ(android::defaultServiceManager()->addService(String16(kName), sp<ThreadName>::make()),
              OK);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    Parcel data, reply;
    ASSERT_EQ(binder->transact(kEcho, data, &reply), OK);
    // The first call finds the pool's first thread alone.
    std::string name;
    ASSERT_EQ(reply.readUtf8FromUtf16(&name), OK);
    const std::string expected = "binder:" + std::to_string(::getpid()) + "_1";
    if (expected.size() <= 15) {
        EXPECT_EQ(name, expected);
    } else {
        EXPECT_EQ(name.rfind("binder:", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 2), "_1") << name;
    }
}

}  // namespace
}  // namespace transport_test
