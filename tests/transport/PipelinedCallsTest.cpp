// Raw peers that send a second call before reading the reply to their first (which no client of
// the transport does) cannot hold their places under the connection cap for good: a new client
// is still served.
#include <vector>

#include "RawFrame.h"
#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::OK;

constexpr const char* kName = "binderhost.test.ITestService/default";
constexpr const char* kSocketFile = "binderhost.test.ITestService@default.sock";

class PipelinedCallsTest : public TransportTest {};

TEST_F(PipelinedCallsTest, PeersPipeliningCallsAtTheCapDoNotLockOutANewClient) {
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

}  // namespace
}  // namespace transport_test
