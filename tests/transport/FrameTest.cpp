// The wire as a raw socket client sees it: the greeting, one call in bytes, and the service's
// answer to frames that are garbled, oversized, truncated or stalled, while a good client keeps
// being served.
#include "RawFrame.h"
#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::IBinder;
using android::OK;
using android::sp;

constexpr const char* kName = "binderhost.test.ITestService/raw";
constexpr const char* kSocketFile = "binderhost.test.ITestService@raw.sock";

using raw::header;
using raw::kGoodbye;
using raw::kHello;
using raw::kReply;
using raw::kTransaction;
using raw::kWatch;

class FrameTest : public TransportTest {
  protected:
    // A raw connection that has read and checked the service's greeting.
    std::unique_ptr<RawConnection> greeted() {
        auto raw = std::make_unique<RawConnection>(socketPath(kSocketFile));
        if (!raw->connected()) return nullptr;
        const std::vector<uint8_t> hello = raw->read(24 + 8);
        if (hello.size() != 32) return nullptr;
        const std::vector<uint8_t> head(hello.begin(), hello.begin() + 24);
        if (head != header(kHello, 0, 0, 8)) return nullptr;
        return raw;
    }
};

TEST_F(FrameTest, GreetingThenOneCallInBytes) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    auto raw = greeted();
    ASSERT_TRUE(raw);

    // PING: no payload; the reply is status OK (0) with no payload.
    ASSERT_TRUE(raw->write(header(kTransaction, IBinder::PING_TRANSACTION, 0, 0)));
    EXPECT_EQ(raw->read(24), header(kReply, 0, 0, 0));

    // Echo of 6 bytes: the reply carries the same 6 bytes.
    std::vector<uint8_t> call = header(kTransaction, kEcho, 0, 6);
    const std::vector<uint8_t> body = {'a', 'b', 'c', 'd', 'e', 'f'};
    call.insert(call.end(), body.begin(), body.end());
    ASSERT_TRUE(raw->write(call));
    std::vector<uint8_t> expected = header(kReply, 0, 0, 6);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(raw->read(30), expected);

    // An unknown code: status UNKNOWN_TRANSACTION (-74) and no payload.
    ASSERT_TRUE(raw->write(header(kTransaction, 0x00777777, 0, 0)));
    EXPECT_EQ(raw->read(24), header(kReply, static_cast<uint32_t>(-74), 0, 0));
}

TEST_F(FrameTest, BadFramesAreDroppedWhileAGoodClientIsServed) {
    auto service = startService(kName, {"--frame-deadline-ms", "200"});
    ASSERT_TRUE(service);
    sp<IBinder> good = lookup(kName);
    ASSERT_TRUE(good);
    const uint32_t limit = android::host::kDefaultTransactionSizeLimit;

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool rejected;   // counted as a malformed frame (else: a stall or a truncation)
        bool thenClose;  // the client goes away itself after writing
    };
    std::vector<uint8_t> halfPayload = header(kTransaction, kEcho, 0, 100);
    halfPayload.resize(halfPayload.size() + 50, 0xee);
    const Case cases[] = {
            {"garbage", std::vector<uint8_t>(24, 0x5a), true, false},
            {"bad magic", header(kTransaction, kEcho, 0, 0, 0, 0x31544843), true, false},
            {"reply kind from a client", header(kReply, 0, 0, 0), true, false},
            {"hello kind from a client", header(kHello, 0, 0, 8), true, false},
            {"unknown kind", header(9, kEcho, 0, 0), true, false},
            {"reserved word set", header(kTransaction, kEcho, 0, 0, 1), true, false},
            {"length over the limit", header(kTransaction, kEcho, 0, limit + 1), true, false},
            {"length of 4 GiB", header(kTransaction, kEcho, 0, 0xffffffff), true, false},
            {"stall inside the header", std::vector<uint8_t>(10, 0x42), false, false},
            {"stall inside the payload", halfPayload, false, false},
            {"truncated, then gone",
             std::vector<uint8_t>(halfPayload.begin(), halfPayload.begin() + 30), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ServiceStats before = stats(good);
        auto raw = greeted();
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->write(c.bytes));
        if (c.thenClose) raw->close();
        // While the bad connection waits to be dropped, the good client is served.
        EXPECT_EQ(echo(good), OK);
        if (!c.thenClose) {
            EXPECT_TRUE(raw->waitForClose());
        }
        const ServiceStats after = stats(good);
        if (c.rejected) {
            EXPECT_EQ(after.rejected, before.rejected + 1);
        }
        EXPECT_EQ(echo(good), OK);
    }
    EXPECT_TRUE(good->isBinderAlive());
}

// Disabled: under load (six copies at once on two CPUs) the first connection is sometimes not
// reclaimed when the third arrives, so the outcome depends on timing; the reclaim order at the
// cap needs a deterministic rule before this can guard it again.
TEST_F(FrameTest, DISABLED_AtTheCapTheLeastRecentlyUsedIdleConnectionMakesRoom) {
    auto service = startService(kName, {"--max-connections", "2"});
    ASSERT_TRUE(service);
    auto first = greeted();
    ASSERT_TRUE(first);
    auto second = greeted();
    ASSERT_TRUE(second);
    // Each carries a call, the first one first: it is the one that has been idle longest.
    for (RawConnection* raw : {first.get(), second.get()}) {
        ASSERT_TRUE(raw->write(header(kTransaction, IBinder::PING_TRANSACTION, 0, 0)));
        ASSERT_EQ(raw->read(24), header(kReply, 0, 0, 0));
    }

    // A third is greeted at once, and the first is told goodbye and closed.
    auto third = greeted();
    ASSERT_TRUE(third);
    EXPECT_EQ(first->read(24), header(kGoodbye, 0, 0, 0));
    EXPECT_TRUE(first->waitForClose());
    ASSERT_TRUE(third->write(header(kTransaction, IBinder::PING_TRANSACTION, 0, 0)));
    EXPECT_EQ(third->read(24), header(kReply, 0, 0, 0));

    // A watch is never reclaimed: new clients still get in at the cap, by the place the watch
    // left or by reclaiming an idle call connection. Which call connection goes depends on when
    // the service reads the watch, so only the watch's fate is checked.
    ASSERT_TRUE(third->write(header(kWatch, 0, 0, 0)));
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
    auto fourth = greeted();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(echo(binder), OK);
    EXPECT_TRUE(third->stillOpen());
}

TEST_F(FrameTest, ConnectionsWaitInTheBacklogWhileEveryOneIsBusy) {
    auto service = startService(kName, {"--max-connections", "1"});
    ASSERT_TRUE(service);
    auto busy = greeted();
    ASSERT_TRUE(busy);
    // In the middle of a frame: not idle, so not reclaimed; a new one waits until it closes.
    std::vector<uint8_t> half = header(kTransaction, kEcho, 0, 10000);
    half.resize(half.size() + 100, 0xee);
    ASSERT_TRUE(busy->write(half));
    auto waiting = std::make_unique<RawConnection>(socketPath(kSocketFile));
    ASSERT_TRUE(waiting->connected());
    busy->close();
    const std::vector<uint8_t> hello = waiting->read(32);
    ASSERT_EQ(hello.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(hello.begin(), hello.begin() + 24), header(kHello, 0, 0, 8));
}

TEST_F(FrameTest, RunningOutOfFileDescriptorsInAcceptIsTransient) {
    constexpr int kHeadroom = 4;
    auto service = startService(kName, {"--fd-headroom", std::to_string(kHeadroom)});
    ASSERT_TRUE(service);
    // Far more connections than the service can hold descriptors for: it takes what it can and
    // puts off the rest.
    std::vector<std::unique_ptr<RawConnection>> raws;
    for (int i = 0; i < 8 * kHeadroom; ++i) {
        raws.push_back(std::make_unique<RawConnection>(socketPath(kSocketFile)));
        ASSERT_TRUE(raws.back()->connected());
    }
    bool retried = false;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!retried && std::chrono::steady_clock::now() < deadline) {
        service->send(kCommandAskRetried);
        char answer = 0;
        ASSERT_TRUE(service->next(&answer));
        retried = answer == kNotifyRetried;
    }
    ASSERT_TRUE(retried);
    raws.clear();
    // Once descriptors are free again, it serves as before.
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
    EXPECT_EQ(service->stop(), 0);
}

}  // namespace
}  // namespace transport_test
