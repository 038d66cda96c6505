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
        const std::vector<uint8_t> hello = raw->read(raw::kHeaderSize + raw::kHelloPayloadSize);
        if (hello.size() != raw::kHeaderSize + raw::kHelloPayloadSize) return nullptr;
        const std::vector<uint8_t> head(hello.begin(), hello.begin() + raw::kHeaderSize);
        if (head != header(kHello, 0, 0, 8)) return nullptr;
        return raw;
    }
    // One ping on `raw`, answered OK.
    static bool ping(RawConnection& raw) {
        return raw.write(header(kTransaction, IBinder::PING_TRANSACTION, 0, 0)) &&
               raw.read(raw::kHeaderSize) == header(kReply, 0, 0, 0);
    }
    // The first part of an echo frame, whose rest never comes: its connection is then in the
    // middle of a frame.
    static std::vector<uint8_t> frameBegun() {
        std::vector<uint8_t> bytes = header(kTransaction, kEcho, 0, 10000);
        bytes.resize(bytes.size() + 100, 0xee);
        return bytes;
    }
};

TEST_F(FrameTest, GreetingThenOneCallInBytes) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    auto raw = greeted();
    ASSERT_TRUE(raw);

    // PING: no payload; the reply is status OK (0) with no payload.
    ASSERT_TRUE(raw->write(header(kTransaction, IBinder::PING_TRANSACTION, 0, 0)));
    EXPECT_EQ(raw->read(raw::kHeaderSize), header(kReply, 0, 0, 0));

    // Echo of 6 bytes: the reply carries the same 6 bytes.
    std::vector<uint8_t> call = header(kTransaction, kEcho, 0, 6);
    const std::vector<uint8_t> body = {'a', 'b', 'c', 'd', 'e', 'f'};
    call.insert(call.end(), body.begin(), body.end());
    ASSERT_TRUE(raw->write(call));
    std::vector<uint8_t> expected = header(kReply, 0, 0, 6);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(raw->read(raw::kHeaderSize + body.size()), expected);

    // An unknown code: status UNKNOWN_TRANSACTION (-74) and no payload.
    ASSERT_TRUE(raw->write(header(kTransaction, 0x00777777, 0, 0)));
    EXPECT_EQ(raw->read(raw::kHeaderSize), header(kReply, static_cast<uint32_t>(-74), 0, 0));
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
        std::vector<uint8_t> next = {};  // a second message, when not empty
    };
    // A header of `change`'s fields, a TRANSACTION of code kEcho otherwise.
    const auto with = [](auto change) {
        raw::Fields fields{kTransaction, kEcho};
        change(fields);
        return header(fields);
    };
    std::vector<uint8_t> halfPayload = header(kTransaction, kEcho, 0, 100);
    halfPayload.resize(halfPayload.size() + 50, 0xee);
    std::vector<uint8_t> overlong = header(kTransaction, kEcho, 0, 10);
    overlong.resize(overlong.size() + 20, 0xee);
    std::vector<uint8_t> watchWithPayload = header(kWatch, 0, 0, 4);
    watchWithPayload.resize(watchWithPayload.size() + 4, 0xee);
    const Case cases[] = {
            {"first message longer than its frame", overlong, true, false},
            {"later message longer than the rest of its frame", halfPayload, true, false,
             std::vector<uint8_t>(60, 0xee)},
            {"watch with a payload", watchWithPayload, true, false},
            {"garbage", std::vector<uint8_t>(raw::kHeaderSize, 0x5a), true, false},
            {"bad magic", with([](raw::Fields& f) { f.magic = 0x31544842; }), true, false},
            {"reply kind from a client", header(kReply, 0, 0, 0), true, false},
            {"hello kind from a client", header(kHello, 0, 0, 8), true, false},
            {"unknown kind", header(9, kEcho, 0, 0), true, false},
            {"an unknown carrier", with([](raw::Fields& f) { f.carrier = 1; }), true, false},
            {"a carrier position without a carrier", with([](raw::Fields& f) { f.where = 8; }),
             true, false},
            {"a flow on a watch", with([](raw::Fields& f) {
                 f.kind = kWatch;
                 f.flow = 1;
             }),
             true, false},
            {"objects on a watch", with([](raw::Fields& f) {
                 f.kind = kWatch;
                 f.objects = 1;
             }),
             true, false},
            {"more objects than a parcel holds", with([](raw::Fields& f) {
                 f.length = 254 * raw::kObjectSize;
                 f.objects = 254;
             }),
             true, false},
            {"more objects than the payload can hold", with([](raw::Fields& f) {
                 f.length = raw::kObjectSize;
                 f.objects = 2;
             }),
             true, false},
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
        if (!c.next.empty()) {
            ASSERT_TRUE(raw->write(c.next));
        }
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

// At the cap, each newcomer makes room by closing the idle connection whose last call ended
// first: the order is the order of last use, not of arrival, and a watch is never taken.
TEST_F(FrameTest, AtTheCapTheLeastRecentlyUsedIdleConnectionMakesRoom) {
    constexpr int kCap = 3;
    auto service = startService(kName, {"--max-connections", std::to_string(kCap)});
    ASSERT_TRUE(service);
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < kCap; ++i) {
        open.push_back(greeted());
        ASSERT_TRUE(open.back());
    }
    // Used in another order than they arrived: 1, 0, 2.
    for (int i : {1, 0, 2})
        ASSERT_TRUE(ping(*open[i]));
    const std::vector<RawConnection*> expected = {open[1].get(), open[0].get(), open[2].get()};

    std::vector<std::unique_ptr<RawConnection>> newcomers;
    for (size_t round = 0; round < expected.size(); ++round) {
        SCOPED_TRACE("newcomer " + std::to_string(round));
        // Greeted at once; the least recently used one is told goodbye and closed, and only it:
        // room is made before the newcomer is taken, so the GOODBYE is there by its greeting.
        newcomers.push_back(greeted());
        ASSERT_TRUE(newcomers.back());
        ASSERT_EQ(expected[round]->readArrived(raw::kHeaderSize), header(kGoodbye, 0, 0, 0));
        EXPECT_TRUE(expected[round]->waitForClose());
        for (size_t later = round + 1; later < expected.size(); ++later) {
            EXPECT_TRUE(expected[later]->stillOpen()) << "connection " << later;
        }
        // Used now, so that it is the most recently used one.
        ASSERT_TRUE(ping(*newcomers.back()));
    }

    // A watch is never reclaimed and takes no place: each new client at the cap reclaims one
    // idle call connection, never the watch, which stays open throughout.
    auto watch = greeted();
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->write(header(kWatch, 0, 0, 0)));
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    ASSERT_EQ(statsOnce(binder, [](const ServiceStats& s) { return s.watches == 1; }).watches, 1);
    // The cap is full again (whether the lookup came before the watch left its place or after).
    std::vector<std::unique_ptr<RawConnection>> more;
    more.push_back(greeted());
    ASSERT_TRUE(more.back());
    ASSERT_TRUE(ping(*more.back()));
    const ServiceStats before = stats(binder);
    for (int i = 0; i < 2 * kCap; ++i) {
        more.push_back(greeted());
        ASSERT_TRUE(more.back());
        ASSERT_TRUE(ping(*more.back()));
        EXPECT_EQ(echo(binder), OK);
    }
    EXPECT_TRUE(watch->stillOpen());
    const ServiceStats after = stats(binder);
    EXPECT_EQ(after.reclaimed, before.reclaimed + 2 * kCap);
    EXPECT_EQ(after.reclaimedOneway + after.reclaimedStalled, 0);
    EXPECT_EQ(after.watchesRefused, 0);
}

// At the cap, a connection whose frame has stalled for the stall grace goes before any idle one
// (an idle one is its client's to call on again), and of the stalled ones the one stalled longest.
TEST_F(FrameTest, AtTheCapTheLongestStalledFrameGoesBeforeAnyIdleConnection) {
    constexpr int kCap = 3;
    auto service = startService(kName, {"--max-connections", std::to_string(kCap)});
    ASSERT_TRUE(service);
    // Used first, so that it is the least recently used connection of all.
    auto idle = greeted();
    ASSERT_TRUE(idle);
    ASSERT_TRUE(ping(*idle));
    auto longest = greeted();
    ASSERT_TRUE(longest);
    ASSERT_TRUE(longest->write(frameBegun()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto later = greeted();
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->write(frameBegun()));
    // Both have stalled for the grace now, one of them 300 ms longer.
    std::this_thread::sleep_for(android::host::kStallGrace + std::chrono::milliseconds(200));

    auto first = greeted();
    ASSERT_TRUE(first);
    EXPECT_TRUE(longest->waitForClose());
    EXPECT_TRUE(later->stillOpen());
    EXPECT_TRUE(idle->stillOpen());
    auto second = greeted();
    ASSERT_TRUE(second);
    EXPECT_TRUE(later->waitForClose());
    EXPECT_TRUE(idle->stillOpen()) << "an idle connection went while a stalled one was there";
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(stats(binder).reclaimedStalled, 2);
}

TEST_F(FrameTest, ConnectionsWaitInTheBacklogWhileEveryOneIsBusy) {
    auto service = startService(kName, {"--max-connections", "1"});
    ASSERT_TRUE(service);
    auto busy = greeted();
    ASSERT_TRUE(busy);
    // In the middle of a frame, and not for long enough to count as stalled: it is not
    // reclaimed, and new ones wait until it closes.
    ASSERT_TRUE(busy->write(frameBegun()));
    // The first to wait leaves before its turn; it is counted, and costs the next one nothing.
    {
        RawConnection gone(socketPath(kSocketFile));
        ASSERT_TRUE(gone.connected());
    }
    auto waiting = std::make_unique<RawConnection>(socketPath(kSocketFile));
    ASSERT_TRUE(waiting->connected());
    busy->close();
    const std::vector<uint8_t> hello = waiting->read(raw::kHeaderSize + raw::kHelloPayloadSize);
    ASSERT_EQ(hello.size(), raw::kHeaderSize + raw::kHelloPayloadSize);
    EXPECT_EQ(std::vector<uint8_t>(hello.begin(), hello.begin() + raw::kHeaderSize),
              header(kHello, 0, 0, 8));
    // Taken in the order they came: by the greeting, the one that left has been dealt with.
    waiting->close();
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(stats(binder).acceptFailures, 1);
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
