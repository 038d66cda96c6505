// Hostile local peers against a service process, one attack per case: floods of idle, watching,
// one-way and stalled connections, at the descriptor limit and below it, and connections that
// each carried a large call. After each attack a new client in a process of its own must be
// served within its lookup's deadline; after those that moved large frames, the service's
// memory must have grown by no more than a small bound, however many connections did it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "Descriptors.h"
#include "FairnessProtocol.h"
#include "RawFrame.h"
#include "TransportFixture.h"

namespace transport_test {

// How gtest names an outcome in a failure message.
void PrintTo(Outcome outcome, std::ostream* os);

namespace {

using android::OK;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "binderhost.test.ITestService/attack";
constexpr const char* kSocketFile = "binderhost.test.ITestService@attack.sock";
constexpr size_t kMiB = 1024 * 1024;
// What a service may hold once 1500 connections that each carried a 1 MiB call are idle or
// watching: a small share of what 1 MiB per connection would be.
constexpr long kMemoryBoundKiB = 32 * 1024;
// The sanitizers keep freed memory aside (to catch its use) and shadow what is touched, and an
// emulator's translated code is resident in the process too (on aarch64 under qemu-user, 1500
// connections that took large replies added 33 MiB against 18 natively): the service's resident
// memory says nothing of its own there, and the figures are printed only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ZV_RUNS_UNDER_EMULATOR)
constexpr bool kMemoryIsTheServices = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsTheServices = false;
#else
constexpr bool kMemoryIsTheServices = true;
#endif
#else
constexpr bool kMemoryIsTheServices = true;
#endif
// How long a peer's connect may wait for room in the service's backlog: a service that takes
// no connection for that long is not taking the attacker's either.
constexpr auto kPeerConnectWait = std::chrono::milliseconds(1000);
// How long the attack is given to be in place (its peers greeted) before the new client comes:
// well within the service's frame deadline, which would end a stalled attack by itself.
constexpr auto kSettle = std::chrono::seconds(3);

// The service's resident memory, in KiB (VmRSS, or VmHWM for its peak); -1 when unknown.
long memoryKiB(pid_t pid, const char* field = "VmRSS:") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// A connection to the service, or null when it took none within kPeerConnectWait.
std::unique_ptr<RawConnection> connectPeer(const std::string& path) {
    zvtest::UniqueFd fd(::socket(AF_UNIX, raw::kSocketType | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return nullptr;
    // A Unix connect waits for room in the backlog as long as the send timeout lets it.
    // Room for a whole message of a large frame, as the transport's own sockets ask for.
    const int sendBuffer = 1024 * 1024;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    const auto ms = kPeerConnectWait.count();
    timeval wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    const sockaddr_un addr = zvtest::socketAddress(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return nullptr;
    }
    timeval none{};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    return std::make_unique<RawConnection>(std::move(fd));
}

int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// What an attack holds while the new client is served: its connections, and child processes
// that each hold one of their own until the attack ends.
struct Held {
    std::vector<std::unique_ptr<RawConnection>> connections;
    // Connections that sent at once, before their greeting came.
    std::vector<RawConnection*> ungreeted;
    std::vector<pid_t> children;
    // Each child writes a byte on `childrenReady` once its connection is made, then waits for
    // the end of `childrenGo`, which this process closes when the attack ends.
    zvtest::Pipe childrenReady;
    zvtest::Pipe childrenGo;

    ~Held() {
        childrenGo = {};
        for (pid_t child : children)
            reap(child);
    }

    // Waits until every peer is in place, `deadline` at most: each connection that has not
    // read its greeting has one to read (or has been closed), and each child has connected.
    void settle(Clock::time_point deadline) {
        for (RawConnection* peer : ungreeted) {
            pollfd p{peer->fd(), POLLIN, 0};
            if (::poll(&p, 1, msUntil(deadline)) != 1) return;
        }
        for (size_t i = 0; i < children.size(); ++i) {
            pollfd p{childrenReady.read.get(), POLLIN, 0};
            char c;
            if (::poll(&p, 1, msUntil(deadline)) != 1 ||
                ::read(childrenReady.read.get(), &c, 1) != 1) {
                return;
            }
        }
    }
};

std::vector<uint8_t> int32Payload(uint32_t value, size_t size = 4) {
    std::vector<uint8_t> payload;
    raw::put(&payload, value);
    payload.resize(std::max<size_t>(size, 4), 0x5a);
    return payload;
}

// One peer of an attack: opens its connection (or child) into `held`; false when the service
// took no more (which ends the flood), or when a peer that must be served was not.
using Peer = std::function<bool(const std::string& socket, Held* held)>;

// A call of `request` bytes (kGrow, asking for a reply of `reply` bytes), made and answered in
// full; then the connection sends a WATCH when `thenWatch`, and otherwise sits idle.
Peer largeCall(size_t request, uint32_t reply, bool thenWatch) {
    return [=](const std::string& socket, Held* held) {
        auto peer = connectPeer(socket);
        if (!peer || !raw::readGreeting(*peer)) return false;
        raw::ReceivedFrame answer;
        if (!raw::sendFrame(*peer, raw::kTransaction, kGrow, 0, int32Payload(reply, request)) ||
            !raw::readFrame(*peer, &answer) ||
            answer.head != raw::header(raw::kReply, 0, 0, reply)) {
            ADD_FAILURE() << "a large call was not answered in full";
            return false;
        }
        if (thenWatch) peer->write(raw::header(raw::kWatch, 0, 0, 0));
        held->connections.push_back(std::move(peer));
        return true;
    };
}

// A connection that sends `bytes` at once, before it is greeted, and then nothing more.
Peer sends(std::vector<uint8_t> bytes) {
    return [bytes = std::move(bytes)](const std::string& socket, Held* held) {
        auto peer = connectPeer(socket);
        if (!peer) return false;
        if (!bytes.empty()) peer->write(bytes);
        held->ungreeted.push_back(peer.get());
        held->connections.push_back(std::move(peer));
        return true;
    };
}

// A child process that connects, sends a WATCH, and holds its connection until the attack ends.
Peer watchingProcess() {
    return [](const std::string& socket, Held* held) {
        if (!held->childrenGo.read.valid()) {
            held->childrenReady = zvtest::makePipe();
            held->childrenGo = zvtest::makePipe();
            if (!held->childrenGo.read.valid() || !held->childrenReady.read.valid()) return false;
        }
        const pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) {
            // The child of a threaded process: system calls only, and out by _exit.
            ::close(held->childrenGo.write.get());
            auto peer = connectPeer(socket);
            if (peer) peer->write(raw::header(raw::kWatch, 0, 0, 0));
            char c = 'w';
            [[maybe_unused]] ssize_t n = ::write(held->childrenReady.write.get(), &c, 1);
            while (::read(held->childrenGo.read.get(), &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        held->children.push_back(child);
        return true;
    };
}

// What the service's counters must show once `peers` peers have attacked, and the new client
// and this test's own lookup have been served.
using Counted = std::function<void(const ServiceStats&, int peers)>;
// Whether the service has got to every frame of the attack (some come after the greeting that
// showed the peer in place), so that the counts are final; null: they are at once.
using Settled = std::function<bool(const ServiceStats&, int peers)>;

struct Attack {
    const char* name;  // the case's name: letters, digits and '_'
    std::vector<std::string> service;
    int peers;
    Peer peer;
    Counted counted;
    // The service's memory is bounded once the attack is in place.
    bool boundsMemory = false;
    Settled settled = nullptr;
};

void PrintTo(const Attack& attack, std::ostream* os) {
    *os << attack.name;
}

// The test process holds every attacking connection: it needs descriptors for them all.
bool raiseDescriptorLimit(rlim_t wanted, std::string* why) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) {
        *why = "the descriptor limit's hard maximum is " + std::to_string(limit.rlim_max) +
               ", the attack needs " + std::to_string(wanted);
        return false;
    }
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class AttackTest : public TransportTest, public ::testing::WithParamInterface<Attack> {
  protected:
    // A client in a process of its own looks the service up and makes one echo call.
    bool newClientIsServed(std::chrono::milliseconds* took) {
        const auto start = Clock::now();
        auto client = ServiceProcess::start(
                {"--dir", mDir.path(), "--name", kName, "--lookup", "check", "--call"},
                TRANSPORT_FAIRNESS_CLIENT_PATH);
        if (!client || client->pid() <= 0 || !client->waitFor(kNotifyOutcome)) return false;
        int32_t words[2];
        char* bytes = reinterpret_cast<char*>(words);
        for (size_t i = 0; i < sizeof(words); ++i) {
            if (!client->next(&bytes[i])) return false;
        }
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(static_cast<Outcome>(words[0]), Outcome::kCallOk)
                << "the lookup took " << words[1] << " ms";
        return static_cast<Outcome>(words[0]) == Outcome::kCallOk;
    }
};

TEST_P(AttackTest, ANewClientIsServedAndTheServiceStaysBounded) {
    const Attack& attack = GetParam();
    std::string why;
    if (!raiseDescriptorLimit(static_cast<rlim_t>(attack.peers) + 256, &why)) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> options = {"--dir", mDir.path(), "--name", kName};
    options.insert(options.end(), attack.service.begin(), attack.service.end());
    auto service = ServiceProcess::start(options);
    ASSERT_TRUE(service && service->pid() > 0 && service->waitFor(kNotifyReady));
    const std::string socket = socketPath(kSocketFile);

    // The service has served one large call before its memory is taken as the baseline. Its
    // connection is gone before the attack starts: this end stops sending, and the service's
    // close comes back.
    {
        Held warmUp;
        ASSERT_TRUE(largeCall(kMiB, 0, false)(socket, &warmUp));
        ::shutdown(warmUp.connections.front()->fd(), SHUT_WR);
        ASSERT_TRUE(warmUp.connections.front()->waitForClose());
    }
    const long before = memoryKiB(service->pid());

    Held held;
    int opened = 0;
    while (opened < attack.peers && attack.peer(socket, &held))
        ++opened;
    held.settle(Clock::now() + kSettle);
    const long during = memoryKiB(service->pid());
    // Looked up now, so that its connection is there before the new client comes.
    android::sp<android::IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);

    std::chrono::milliseconds took{0};
    const bool served = newClientIsServed(&took);
    std::printf(
            "[ figures  ] %s: %d peers; the new client %s in %lld ms; service memory "
            "%ld KiB -> %ld KiB (peak %ld KiB)\n",
            attack.name, opened, served ? "was served" : "was NOT served",
            static_cast<long long>(took.count()), before, during,
            memoryKiB(service->pid(), "VmHWM:"));
    EXPECT_TRUE(served);
    EXPECT_EQ(opened, attack.peers) << "the service stopped taking the attack's connections";
    if (attack.boundsMemory && kMemoryIsTheServices) {
        EXPECT_LE(during - before, kMemoryBoundKiB)
                << opened << " connections that each carried a 1 MiB call";
    }
    const ServiceStats counted = statsOnce(binder, [&](const ServiceStats& s) {
        return !attack.settled || attack.settled(s, opened);
    });
    EXPECT_LE(counted.bufferedBytesPeak, int64_t{android::host::kDefaultMaxBufferedBytes});
    attack.counted(counted, opened);
}

constexpr int kCap = static_cast<int>(android::host::kDefaultMaxConnectionsPerService);

// Connections reclaimed at the cap: one for each peer past it, and one each for this test's
// lookup and the new client.
int64_t pastTheCap(int peers) {
    return std::max(peers - kCap, 0) + 2;
}
// Transactions besides the attack's: the warm-up, the new client's call and the stats call.
constexpr int64_t kOwnTransactions = 3;

void nothingBuffered(const ServiceStats& s) {
    EXPECT_EQ(s.bufferedBytes, 0);
}

const Attack kAttacks[] = {
        {"LargeRequestsThenIdle",
         {},
         1500,
         largeCall(kMiB, 0, false),
         [](const ServiceStats& s, int peers) {
             EXPECT_EQ(s.reclaimed, pastTheCap(peers));
             nothingBuffered(s);
         },
         true},
        // Each WATCH comes on a connection that has carried a call: refused, and closed.
        {"LargeRequestsThenWatch",
         {},
         1500,
         largeCall(kMiB, 0, true),
         [](const ServiceStats& s, int peers) {
             EXPECT_EQ(s.watchesRefused, peers);
             EXPECT_EQ(s.watchesReplaced, 0);
             nothingBuffered(s);
         },
         true,
         [](const ServiceStats& s, int peers) { return s.watchesRefused >= peers; }},
        {"LargeRepliesThenIdle",
         {},
         1500,
         largeCall(4, kMiB, false),
         [](const ServiceStats& s, int peers) {
             EXPECT_EQ(s.reclaimed, pastTheCap(peers));
             nothingBuffered(s);
         },
         true},
        // Fewer descriptors than peers: connections make room as at the cap.
        {"IdleAtADescriptorLimitOf64",
         {"--nofile", "64"},
         60,
         sends({}),
         [](const ServiceStats& s, int) {
             EXPECT_GT(s.reclaimedForDescriptors, 0);
             EXPECT_EQ(s.reclaimedForDescriptors, s.reclaimed);
         },
         false,
         [](const ServiceStats& s, int) {
             return s.reclaimed > 0 && s.reclaimedForDescriptors == s.reclaimed;
         }},
        // One process keeps one watch: each WATCH replaces its last (or, while the replaced
        // ones are closing, finds the total reached).
        {"WatchFloodFromOneProcessAtADescriptorLimitOf1024",
         {"--nofile", "1024"},
         1013,
         sends(raw::header(raw::kWatch, 0, 0, 0)),
         [](const ServiceStats& s, int peers) {
             EXPECT_EQ(s.watchesReplaced + s.watchesRefused, peers - 1);
             EXPECT_GT(s.watchesReplaced, 0);
         },
         false,
         [](const ServiceStats& s, int peers) {
             return s.watchesReplaced + s.watchesRefused >= peers - 1;
         }},
        // A quarter of 128 descriptors are watches: the rest are refused.
        {"OneWatchFromEachOf130ProcessesAtADescriptorLimitOf128",
         {"--nofile", "128"},
         130,
         watchingProcess(),
         [](const ServiceStats& s, int peers) {
             EXPECT_EQ(s.watchesRefused, peers - 128 / 4);
             EXPECT_EQ(s.watchesReplaced, 0);
         },
         false,
         [](const ServiceStats& s, int peers) { return s.watchesRefused >= peers - 128 / 4; }},
        // Idle one-way connections are reclaimed like any idle one, and no one-way call is lost.
        {"OnewayConnections",
         {},
         400,
         sends(raw::transaction(kRecord, int32Payload(7), android::IBinder::FLAG_ONEWAY)),
         [](const ServiceStats& s, int peers) {
             EXPECT_EQ(s.reclaimedOneway, pastTheCap(peers));
             EXPECT_EQ(s.reclaimed, pastTheCap(peers));
             EXPECT_EQ(s.transactions, peers + kOwnTransactions) << "one-way calls were lost";
         },
         false,
         [](const ServiceStats& s, int peers) {
             return s.transactions >= peers + kOwnTransactions;
         }},
        // Each announces a 1 MiB frame and sends one byte of it: the stalled ones make room.
        {"StalledFrames",
         {},
         300,
         sends([] {
             std::vector<uint8_t> bytes = raw::header(raw::kTransaction, kEcho, 0, kMiB);
             bytes.push_back(0x5a);
             return bytes;
         }()),
         [](const ServiceStats& s, int peers) {
             EXPECT_EQ(s.reclaimedStalled, pastTheCap(peers));
             EXPECT_EQ(s.framesExpired, 0);
             // The frames still stalled hold room for their next message each, no more.
             EXPECT_LE(s.bufferedBytes, kCap * int64_t{raw::kMessageSize + 4096});
         },
         false,
         [](const ServiceStats& s, int peers) { return s.reclaimedStalled >= pastTheCap(peers); }},
};

class BufferBoundTest : public TransportTest {};

// Stalled frames that hold every byte the service may buffer do not keep a live one out: it
// waits for room, the stalled ones are closed once they have stalled long enough, and it is
// served; never is more buffered than the bound. The live frame comes by the socket, as the
// stalled ones do, so that it needs room that only they can give.
TEST_F(BufferBoundTest, StalledFramesAtTheBoundMakeRoomForALiveOne) {
    constexpr size_t kBound = 4 * kMiB;
    android::host::setSharedMemoryThreshold(SIZE_MAX);
    auto service = startService(
            kName, {"--max-buffered", std::to_string(kBound), "--shm-threshold", "-1"});
    ASSERT_TRUE(service);
    android::sp<android::IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    // Each sends a first message and one more of a 1 MiB frame, and stops: it holds room for
    // its next message past the first (512 KiB), so that eight of them hold the bound.
    constexpr int kStalled = 8;
    constexpr int64_t kHeldEach = 2 * raw::kMessageSize;
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(connectPeer(socketPath(kSocketFile)));
        ASSERT_TRUE(stalled.back() && raw::readGreeting(*stalled.back()));
        std::vector<uint8_t> first = raw::header(raw::kTransaction, kEcho, 0, kMiB);
        first.resize(raw::kFirstMessageSize, 0x5a);
        ASSERT_TRUE(stalled.back()->write(first));
        ASSERT_TRUE(stalled.back()->write(std::vector<uint8_t>(raw::kMessageSize, 0x5a)));
    }
    const ServiceStats held = statsOnce(binder, [&](const ServiceStats& s) {
        return s.bufferedBytes >= (kStalled - 1) * kHeldEach;
    });
    ASSERT_GE(held.bufferedBytes, (kStalled - 1) * kHeldEach);

    std::vector<uint8_t> bytes(kMiB);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(echo(binder, bytes), OK);
    const ServiceStats after = stats(binder);
    EXPECT_GE(after.bufferWaits, 1);
    EXPECT_GE(after.reclaimedStalled, 1);
    EXPECT_LE(after.bufferedBytesPeak, int64_t{kBound});
    EXPECT_EQ(after.framesExpired, 0);
    EXPECT_EQ(after.bufferRefusals, 0);
}

INSTANTIATE_TEST_SUITE_P(Attacks, AttackTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace transport_test
