// The transport's one path for descriptors on a socket, on a socket pair in this process: what a
// receive takes into its owner, and that a message it refuses (cut short, control data that is
// not descriptors, descriptors nobody asked for) leaves none of its descriptors open. Built
// against a static copy of the platform, as Socket.h is internal.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "Descriptors.h"
#include "Settings.h"
#include "Socket.h"

namespace transport_test {
namespace {

using binderhost::Counters;
using binderhost::FdArray;
using binderhost::UniqueFd;

struct Pair {
    UniqueFd sender;
    UniqueFd receiver;
};

Pair seqpacketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(SocketTest, AReceiveTakesEveryDescriptorOrRefusesTheMessageAndClosesThem) {
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(null.valid());
    struct Case {
        const char* what;
        size_t sent;       // descriptors attached
        size_t room;       // bytes the receive offers for a 16-byte message
        bool takes;        // the receive offers an owner for descriptors
        bool credentials;  // the receiver asks for the sender's credentials too
        size_t received;   // descriptors taken
        bool malformed;
    };
    const Case cases[] = {
            {"descriptors, taken in order", 3, 16, true, false, 3, false},
            {"the most one message carries", binderhost::kMaxMessageFds, 16, true, false,
             binderhost::kMaxMessageFds, false},
            {"no descriptors", 0, 16, true, false, 0, false},
            {"descriptors where none may come", 2, 16, false, false, 0, true},
            {"a message longer than the room", 2, 8, true, false, 0, true},
            {"control data besides descriptors", 2, 16, true, true, 0, true},
            {"control data without descriptors", 0, 16, true, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair = seqpacketPair();
        ASSERT_TRUE(pair.receiver.valid());
        if (c.credentials) {
            const int on = 1;
            ASSERT_EQ(::setsockopt(pair.receiver.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)),
                      0);
        }
        const long open = zvtest::openDescriptorCount();
        Counters counters;
        uint8_t message[16] = {1, 2, 3};
        const std::vector<int> attached(c.sent, null.get());
        iovec out{message, sizeof(message)};
        ASSERT_EQ(binderhost::sendSome(counters, pair.sender.get(), &out, 1, true, attached.data(),
                                       attached.size())
                          .value,
                  16);
        uint8_t in[16] = {};
        iovec into{in, c.room};
        FdArray fds;
        bool malformed = false;
        const binderhost::SysResult r =
                binderhost::receiveMessage(counters, pair.receiver.get(), &into, 1, true,
                                           c.takes ? &fds : nullptr, &malformed);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(malformed, c.malformed);
        EXPECT_EQ(fds.size(), c.received);
        EXPECT_EQ(zvtest::openDescriptorCount(), open + static_cast<long>(c.received));
        for (size_t i = 0; i < fds.size(); ++i) {
            EXPECT_TRUE(zvtest::isOpen(fds.data()[i]));
            EXPECT_TRUE(::fcntl(fds.data()[i], F_GETFD) & FD_CLOEXEC) << "received inheritable";
        }
        fds.closeAll();
        EXPECT_EQ(zvtest::openDescriptorCount(), open);
    }
}

TEST(SocketTest, ASendWithADescriptorThatIsNotOpenSendsNothing) {
    Pair pair = seqpacketPair();
    ASSERT_TRUE(pair.receiver.valid());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    Counters counters;
    uint8_t message[8] = {};
    iovec out{message, sizeof(message)};
    const binderhost::SysResult r =
            binderhost::sendSome(counters, pair.sender.get(), &out, 1, false, &fds[0], 1);
    EXPECT_EQ(r.error, EBADF);
    uint8_t in[8];
    EXPECT_EQ(::recv(pair.receiver.get(), in, sizeof(in), MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace transport_test
