// Calls from this process to a service process through the transport.
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include <binder/IPCThreadState.h>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::String16;

constexpr const char* kName = "binderhost.test.ITestService/default";

class RemoteCallTest : public TransportTest {};

TEST_F(RemoteCallTest, EchoCarriesTheRequestBytesExactlyAtEverySize) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    const size_t limit = android::host::kDefaultTransactionSizeLimit;
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{4}, size_t{13}, size_t{4096}, size_t{200001}, limit}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 31 + 7);
        EXPECT_EQ(echo(binder, bytes), OK);
    }
}

TEST_F(RemoteCallTest, RemoteBinderIsNotLocalAndAnswersPingAndDescriptorOnce) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(binder->localBinder(), nullptr);
    EXPECT_EQ(binder->queryLocalInterface(String16(kTestDescriptor)), nullptr);
    EXPECT_TRUE(binder->isBinderAlive());
    EXPECT_EQ(binder->pingBinder(), OK);

    const int64_t before = stats(binder).transactions;
    EXPECT_EQ(binder->getInterfaceDescriptor(), String16(kTestDescriptor));
    EXPECT_EQ(binder->getInterfaceDescriptor(), String16(kTestDescriptor));
    // One INTERFACE_TRANSACTION for both, plus the kStats call that reads the count.
    EXPECT_EQ(stats(binder).transactions, before + 2);
}

TEST_F(RemoteCallTest, UnknownCodeAnswersUnknownTransaction) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    Parcel data, reply;
    EXPECT_EQ(binder->transact(0x00abcdef, data, &reply), android::UNKNOWN_TRANSACTION);
    EXPECT_EQ(echo(binder), OK);
}

// A failure the service answers itself reaches the caller as it was sent, also where the
// transport has failures of the same name, and leaves the connection in use.
TEST_F(RemoteCallTest, AStatusTheServiceAnswersReachesTheCallerUnchanged) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    const int64_t closedBefore = stats(binder).closed;
    for (const android::status_t status :
         {android::BAD_VALUE, android::DEAD_OBJECT, android::FAILED_TRANSACTION, android::TIMED_OUT,
          android::PERMISSION_DENIED, android::UNKNOWN_ERROR}) {
        SCOPED_TRACE(android::statusToString(status));
        Parcel data, reply;
        ASSERT_EQ(data.writeInt32(status), OK);
        EXPECT_EQ(binder->transact(kAnswerStatus, data, &reply), status);
        EXPECT_EQ(reply.dataSize(), 0u);
        EXPECT_TRUE(binder->isBinderAlive());
    }
    EXPECT_EQ(echo(binder), OK);
    EXPECT_EQ(stats(binder).closed, closedBefore);
}

TEST_F(RemoteCallTest, LookupsOfOneRegistrationGiveTheSameBinder) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> first = lookup(kName);
    sp<IBinder> second = android::defaultServiceManager()->getService(String16(kName));
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
}

TEST_F(RemoteCallTest, ServiceSeesTheCallersPidAndUid) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    Parcel data, reply;
    ASSERT_EQ(binder->transact(kWhoIsCalling, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), ::getpid());
    EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(::getuid()));
    EXPECT_EQ(reply.readInt32(), service->pid());
    // Outside a transaction, the calling identity is this process's own.
    EXPECT_EQ(android::IPCThreadState::self()->getCallingPid(), ::getpid());
    EXPECT_EQ(android::IPCThreadState::self()->getCallingUid(), ::getuid());
}

TEST_F(RemoteCallTest, OnewayCallsReturnAtOnceAndArriveInOrder) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    constexpr int kCalls = 200;
    for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(record(binder, i), OK);
    EXPECT_EQ(recorded(binder, kCalls), sequence(kCalls));
}

TEST_F(RemoteCallTest, ConcurrentCallsOnOneBinderDoNotWaitForEachOther) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    // Each call returns only once all of them are inside the service at the same time.
    constexpr int kThreads = 8;
    std::vector<android::status_t> results(kThreads, android::UNKNOWN_ERROR);
    std::vector<std::future<void>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            Parcel data, reply;
            data.writeInt32(kThreads);
            results[t] = binder->transact(kRendezvous, data, &reply);
        }));
    }
    for (auto& t : threads)
        resultWithinDeadline(t);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[t], OK) << "thread " << t;
}

TEST_F(RemoteCallTest, ManyClientThreadsGetTheirOwnReplies) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    constexpr int kThreads = 24;
    constexpr int kCalls = 200;
    std::atomic<int> failures{0};
    std::vector<std::future<void>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::vector<uint8_t> bytes(4 + (t * 7 + i) % 300, static_cast<uint8_t>(t));
                bytes[0] = static_cast<uint8_t>(i);
                if (echo(binder, bytes) != OK) ++failures;
            }
        }));
    }
    for (auto& t : threads)
        resultWithinDeadline(t);
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(RemoteCallTest, ServiceRunsAtMostItsMaximumOfBinderThreadsAndServesEveryCall) {
    auto service = startService(kName, {"--max-threads", "2"});
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    constexpr int kCalls = 6;
    std::vector<int32_t> running(kCalls, -1), threadsUsed(kCalls, -1);
    std::vector<std::future<void>> threads;
    for (int c = 0; c < kCalls; ++c) {
        threads.push_back(std::async(std::launch::async, [&, c] {
            Parcel data, reply;
            if (binder->transact(kHold, data, &reply) == OK) {
                running[c] = reply.readInt32();
                threadsUsed[c] = reply.readInt32();
            }
        }));
    }
    // Each hold is released only after it has started: holds beyond the maximum wait in the
    // service, and still every one of them is served.
    for (int c = 0; c < kCalls; ++c) {
        ASSERT_TRUE(service->waitFor(kNotifyHeld)) << "hold " << c;
        service->send(kCommandRelease);
    }
    for (auto& t : threads)
        resultWithinDeadline(t);
    for (int c = 0; c < kCalls; ++c) {
        EXPECT_GE(running[c], 1);
        EXPECT_LE(running[c], 2);
        EXPECT_GE(threadsUsed[c], 1);
        EXPECT_LE(threadsUsed[c], 2);
    }
}

TEST_F(RemoteCallTest, SeveralClientProcessesAtOnce) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    std::vector<std::unique_ptr<ServiceProcess>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(startClient(kName, {"--client", "--threads", "4", "--calls", "100"}));
        ASSERT_TRUE(clients.back());
    }
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
    for (auto& client : clients)
        EXPECT_EQ(client->wait(), 0);
}

TEST_F(RemoteCallTest, ForkedChildMakesItsOwnConnectionsAndFindsInheritedBindersDead) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    ASSERT_EQ(echo(binder), OK);  // leaves an idle connection that the child inherits

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each failed check sets one bit of the exit status.
        int failed = 0;
        if (echo(binder) != android::DEAD_OBJECT) failed |= 1;
        if (binder->isBinderAlive()) failed |= 2;
        sp<IBinder> fresh = lookup(kName);
        if (!fresh || fresh.get() == binder.get()) {
            failed |= 4;
        } else {
            Parcel data, reply;
            if (echo(fresh) != OK) failed |= 8;
            if (fresh->transact(kWhoIsCalling, data, &reply) != OK ||
                reply.readInt32() != ::getpid()) {
                failed |= 16;
            }
        }
        ::_exit(failed);
    }
    const int status = reap(child);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's binder and its connections are as they were.
    EXPECT_EQ(echo(binder), OK);
    Parcel data, reply;
    ASSERT_EQ(binder->transact(kWhoIsCalling, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), ::getpid());
}

TEST_F(RemoteCallTest, OversizeRequestFailsBeforeAnythingIsSent) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    const ServiceStats before = stats(binder);

    struct Case {
        size_t limit;
        size_t size;
    };
    const Case cases[] = {
            {android::host::kDefaultTransactionSizeLimit,
             android::host::kDefaultTransactionSizeLimit + 1},
            {android::host::kDefaultTransactionSizeLimit, 3 * 1024 * 1024},
            {64, 68},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        android::host::setTransactionSizeLimit(c.limit);
        EXPECT_EQ(echo(binder, std::vector<uint8_t>(c.size)), android::FAILED_TRANSACTION);
        Parcel data;
        data.setDataSize(c.size);
        EXPECT_EQ(binder->transact(kRecord, data, nullptr, IBinder::FLAG_ONEWAY),
                  android::FAILED_TRANSACTION);
    }
    android::host::setTransactionSizeLimit(android::host::kDefaultTransactionSizeLimit);
    const ServiceStats after = stats(binder);
    // Only the kStats call itself reached the service, on a connection it already had.
    EXPECT_EQ(after.transactions, before.transactions + 1);
    EXPECT_EQ(after.rejected, before.rejected);
    EXPECT_TRUE(binder->isBinderAlive());
}

TEST_F(RemoteCallTest, TransactionLargerThanTheServicesLimitFailsAndTheBinderLivesOn) {
    auto service = startService(kName, {"--limit", "65536"});
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    struct Case {
        const char* what;
        std::function<android::status_t()> call;
    };
    const Case cases[] = {
            // The service refuses to send it.
            {"reply",
             [&] {
                 Parcel data, reply;
                 data.writeInt32(100000);
                 return binder->transact(kGrow, data, &reply);
             }},
            // Within this process's limit, beyond the service's: it drops that connection.
            {"request", [&] { return echo(binder, std::vector<uint8_t>(100000)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), android::FAILED_TRANSACTION);
        EXPECT_EQ(echo(binder), OK);
        EXPECT_TRUE(binder->isBinderAlive());
    }
}

// A request the service refuses (over its limit) costs one frame: it is not sent again, however
// the connection's end looks, even to a thread whose last failed call left errno at a reset.
TEST_F(RemoteCallTest, ARefusedRequestIsNotSentAgain) {
    auto service = startService(kName, {"--limit", "4096"});
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    for (size_t size : {size_t{8192}, size_t{300000}}) {
        SCOPED_TRACE(size);
        // A connection reset, seen by this thread just before the call.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(::send(pair[0], "x", 1, 0), 1);
        ::close(pair[1]);
        char c;
        ASSERT_EQ(::recv(pair[0], &c, 1, 0), -1);
        ASSERT_EQ(errno, ECONNRESET);
        ::close(pair[0]);

        const ServiceStats before = stats(binder);
        EXPECT_EQ(echo(binder, std::vector<uint8_t>(size)), android::FAILED_TRANSACTION);
        const ServiceStats after = stats(binder);
        EXPECT_EQ(after.rejected, before.rejected + 1);
        EXPECT_EQ(after.transactions, before.transactions + 1);  // the stats call
    }
}

// With room for one connection, every call finds the binder's other connection in the way and
// reclaims it: each two-way call and each one-way call is served exactly once, in order,
// whether it went out on a connection reclaimed before it or just as it was sent.
TEST_F(RemoteCallTest, CallsGoOutAgainAfterAReclaimAndOnewayCallsAreNeverLost) {
    auto service = startService(kName, {"--max-connections", "1"});
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    const ServiceStats before = stats(binder);
    constexpr int kRounds = 50;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(record(binder, i), OK);
        ASSERT_EQ(echo(binder), OK) << "round " << i;
    }
    EXPECT_EQ(recorded(binder, kRounds), sequence(kRounds));
    const ServiceStats after = stats(binder);
    // The rounds' calls, the wait and this stats call: each served once.
    EXPECT_EQ(after.transactions, before.transactions + 2 * kRounds + 2);
    // Each one-way call and each echo came on a connection that made room by reclaiming the
    // binder's other one.
    EXPECT_GE(after.reclaimed - before.reclaimed, 2 * kRounds - 1);
    EXPECT_GE(after.reclaimedOneway - before.reclaimedOneway, kRounds - 1);
}

// One-way calls streamed as fast as they go while calls of another thread keep taking the one
// place under the cap: the one-way connection is reclaimed between two of them again and again,
// and none is lost, none is served twice, and they arrive in order.
TEST_F(RemoteCallTest, OnewayCallsStreamedThroughReclaimsAreNeverLost) {
    auto service = startService(kName, {"--max-connections", "1"});
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    const ServiceStats before = stats(binder);
    constexpr int kOneway = 3000;
    std::atomic<bool> streaming{true};
    std::thread calls([&] {
        while (streaming.load())
            EXPECT_EQ(echo(binder), OK);
    });
    int sent = 0;
    while (sent < kOneway && record(binder, sent) == OK)
        ++sent;
    streaming = false;
    calls.join();
    ASSERT_EQ(sent, kOneway) << "a one-way call failed";
    EXPECT_TRUE(recorded(binder, kOneway) == sequence(kOneway))
            << "one-way calls were lost, doubled or reordered";
    EXPECT_GT(stats(binder).reclaimedOneway, before.reclaimedOneway);
}

TEST_F(RemoteCallTest, TransactionLimitStopsAtWhatAFrameLengthCanSay) {
    android::host::setTransactionSizeLimit(SIZE_MAX);
    EXPECT_EQ(android::host::transactionSizeLimit(), size_t{UINT32_MAX});
    android::host::setTransactionSizeLimit(size_t{UINT32_MAX} - 1);
    EXPECT_EQ(android::host::transactionSizeLimit(), size_t{UINT32_MAX} - 1);
}

}  // namespace
}  // namespace transport_test
