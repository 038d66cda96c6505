// Raw peers that break the connection's rules, which no client of the transport does: a second
// call sent before the reply to the first has been read, a call on a connection that was made a
// death watch. Neither gets a peer more than its share of the service.
#include <vector>

#include "RawFrame.h"
#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::OK;

constexpr const char* kName = "binderhost.test.ITestService/default";
constexpr const char* kSocketFile = "binderhost.test.ITestService@default.sock";

class ProtocolViolationTest : public TransportTest {};

TEST_F(ProtocolViolationTest, PeersPipeliningCallsAtTheCapDoNotLockOutANewClient) {
    constexpr int kCap = 2;
    auto service = startService(kName, {"--max-connections", std::to_string(kCap)});
    ASSERT_TRUE(service);
    const std::vector<uint8_t> request = {1, 2, 3, 4};
    std::vector<std::unique_ptr<RawConnection>> peers;
    for (int i = 0; i < kCap; ++i) {
        auto peer = std::make_unique<RawConnection>(socketPath(kSocketFile));
        ASSERT_TRUE(peer->connected());
        ASSERT_TRUE(raw::readGreeting(*peer));
        // Two calls at once: the second is sent before the first's reply has been read.
        ASSERT_TRUE(peer->write(raw::transaction(kEcho, request)));
        ASSERT_TRUE(peer->write(raw::transaction(kEcho, request)));
        ASSERT_EQ(peer->read(raw::kHeaderSize + request.size()).size(),
                  raw::kHeaderSize + request.size());
        peers.push_back(std::move(peer));
    }
    // Every place under the cap is taken by a peer with a call left unread.
    android::sp<android::IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder) << "a new client was not greeted while pipelining peers held the cap";
    EXPECT_EQ(echo(binder), OK);
}

// A watch takes no place under the connection cap, so a call on one would be a call outside it:
// the connection is dropped unanswered.
TEST_F(ProtocolViolationTest, ACallOnAWatchConnectionDropsIt) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    RawConnection peer(socketPath(kSocketFile));
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(raw::readGreeting(peer));
    ASSERT_TRUE(peer.write(raw::header(raw::kWatch, 0, 0, 0)));
    ASSERT_TRUE(peer.write(raw::transaction(kEcho, {1, 2, 3, 4})));
    EXPECT_TRUE(peer.read(raw::kHeaderSize).empty()) << "the call on the watch was answered";
    EXPECT_TRUE(peer.waitForClose());
    // The service serves everyone else as before.
    android::sp<android::IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
}

// The WATCH rules, as a raw peer meets them: one watch per process (a later one replaces the
// earlier, which is closed), and none on a connection that has carried a call (refused and
// closed). Each is counted, and the service serves everyone else as before.
TEST_F(ProtocolViolationTest, WatchesAreOnePerProcessAndNeverFollowACall) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    android::sp<android::IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    auto watch = [&] {
        auto peer = std::make_unique<RawConnection>(socketPath(kSocketFile));
        EXPECT_TRUE(peer->connected() && raw::readGreeting(*peer));
        EXPECT_TRUE(peer->write(raw::header(raw::kWatch, 0, 0, 0)));
        return peer;
    };
    const ServiceStats before = stats(binder);

    auto first = watch();
    ASSERT_EQ(statsOnce(binder, [](const ServiceStats& s) { return s.watches == 1; }).watches, 1);
    auto second = watch();
    EXPECT_TRUE(first->waitForClose()) << "the earlier watch of this process stayed open";
    ServiceStats now = statsOnce(binder, [&](const ServiceStats& s) {
        return s.watchesReplaced == before.watchesReplaced + 1 && s.watches == 1;
    });
    EXPECT_EQ(now.watchesReplaced, before.watchesReplaced + 1);
    EXPECT_EQ(now.watches, 1);
    EXPECT_TRUE(second->stillOpen());

    RawConnection caller(socketPath(kSocketFile));
    ASSERT_TRUE(caller.connected() && raw::readGreeting(caller));
    ASSERT_TRUE(caller.write(raw::transaction(kEcho, {1, 2, 3, 4})));
    ASSERT_EQ(caller.read(raw::kHeaderSize + 4).size(), raw::kHeaderSize + 4);
    ASSERT_TRUE(caller.write(raw::header(raw::kWatch, 0, 0, 0)));
    EXPECT_TRUE(caller.waitForClose()) << "a watch after a call was taken";
    now = stats(binder);
    EXPECT_EQ(now.watchesRefused, before.watchesRefused + 1);
    EXPECT_EQ(now.watches, 1);
    EXPECT_TRUE(second->stillOpen());
    EXPECT_EQ(echo(binder), OK);
}

}  // namespace
}  // namespace transport_test
