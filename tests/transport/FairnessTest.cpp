// Greedy and broken peers must not stall anyone else: idle connections filling the cap, readers
// that never take their large replies, clients calling back to back on every binder thread, many
// processes each holding a proxy, names whose socket never greets. Each time a well-behaved client
// must be served, or its lookup must end within its bound; and a serving side that fails must end
// the calls waiting on it.
//
// The well-behaved client runs in its own process (transport_fairness_client): should the
// transport let it hang, this test's wait on it runs out and fails with a message, and the client
// is killed, instead of the whole test hanging.
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <binder/Binder.h>

#include "FairnessProtocol.h"
#include "RawFrame.h"
#include "TransportFixture.h"

namespace transport_test {

// How gtest names an outcome in a failure message.
void PrintTo(Outcome outcome, std::ostream* os) {
    static const char* const kNames[] = {"not found", "found", "call ok", "call failed"};
    const auto i = static_cast<size_t>(outcome);
    *os << (i < std::size(kNames) ? kNames[i] : "unknown outcome");
}

namespace {

using android::OK;
using android::Parcel;
using android::sp;
using android::String16;

constexpr const char* kName = "binderhost.test.ITestService/fair";
constexpr const char* kSocketFile = "binderhost.test.ITestService@fair.sock";
// getService waits at most this long for a name, as documented.
constexpr auto kGetServiceBound = std::chrono::seconds(5);
// What a loaded machine (or a sanitizer) may add to that before the lookup returns.
constexpr auto kSchedulingSlack = std::chrono::seconds(5);

struct ClientResult {
    Outcome outcome = Outcome::kNotFound;
    std::chrono::milliseconds lookupTook{0};
};

class FairnessTest : public TransportTest {
  protected:
    // Starts a well-behaved client of `name`: `lookup` is "check" or "get"; `extra` adds --call
    // or --watch.
    std::unique_ptr<ServiceProcess> spawnClient(const std::string& name, const char* lookup,
                                                std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--dir", mDir.path(), "--name", name, "--lookup", lookup};
        args.insert(args.end(), extra.begin(), extra.end());
        auto client = ServiceProcess::start(args, TRANSPORT_FAIRNESS_CLIENT_PATH);
        return client && client->pid() > 0 ? std::move(client) : nullptr;
    }

    // Waits (bounded) for a client's outcome; false when it did not come.
    static bool awaitOutcome(ServiceProcess& client, ClientResult* result) {
        if (!client.waitFor(kNotifyOutcome)) return false;
        int32_t words[2];
        char* bytes = reinterpret_cast<char*>(words);
        for (size_t i = 0; i < sizeof(words); ++i) {
            if (!client.next(&bytes[i])) return false;
        }
        result->outcome = static_cast<Outcome>(words[0]);
        result->lookupTook = std::chrono::milliseconds(words[1]);
        return true;
    }
};

// A fake service: it holds a service name (its lock, as a live registration does) and a listening
// socket under it, and behaves badly. On every connection it accepts (with `accept` false it never
// even accepts) it sends `greeting`, possibly nothing or a fragment. With an `answer`, it sends
// that once the first request arrives on the connection, and closes it; otherwise it keeps the
// connection open and silent.
class FakeService {
  public:
    FakeService(const std::string& dir, const std::string& stem, std::vector<uint8_t> greeting,
                bool accept, std::vector<uint8_t> answer = {})
        : mGreeting(std::move(greeting)), mAnswer(std::move(answer)) {
        mLock = zvtest::holdLock(dir + "/" + stem + ".lock").release();
        if (mLock < 0) return;
        mListen = zvtest::listenAt(dir + "/" + stem + ".sock", raw::kSocketType).release();
        if (mListen < 0 || ::pipe2(mStop, O_CLOEXEC) != 0) return;
        mReady = true;
        if (accept) mThread = std::thread([this] { serve(); });
    }
    ~FakeService() {
        if (mThread.joinable()) {
            [[maybe_unused]] ssize_t n = ::write(mStop[1], "x", 1);
            mThread.join();
        }
        for (int fd : mAccepted)
            ::close(fd);
        for (int fd : {mListen, mLock, mStop[0], mStop[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    bool ready() const { return mReady; }
    // Connections accepted so far: proof that lookups reached this peer.
    int accepted() const { return mAcceptedCount.load(); }

  private:
    void serve() {
        for (;;) {
            std::vector<pollfd> p = {{mStop[0], POLLIN, 0}, {mListen, POLLIN, 0}};
            if (!mAnswer.empty()) {
                for (int fd : mAccepted)
                    p.push_back({fd, POLLIN, 0});
            }
            if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return;
            if (p[0].revents) return;
            for (size_t i = 2; i < p.size(); ++i) {
                if (p[i].revents) answer(p[i].fd);
            }
            if (!(p[1].revents & POLLIN)) continue;
            const int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!mGreeting.empty()) {
                [[maybe_unused]] ssize_t n =
                        ::send(fd, mGreeting.data(), mGreeting.size(), MSG_NOSIGNAL);
            }
            mAccepted.push_back(fd);  // held open until answered, or until the end
            ++mAcceptedCount;
        }
    }
    // A request (or the client's end) has arrived on `fd`: answer it and hang up.
    void answer(int fd) {
        uint8_t request[64 * 1024];
        if (::recv(fd, request, sizeof(request), MSG_DONTWAIT) > 0) {
            [[maybe_unused]] ssize_t n = ::send(fd, mAnswer.data(), mAnswer.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
        mAccepted.erase(std::find(mAccepted.begin(), mAccepted.end(), fd));
    }

    const std::vector<uint8_t> mGreeting;
    const std::vector<uint8_t> mAnswer;
    int mLock = -1;
    int mListen = -1;
    int mStop[2] = {-1, -1};
    bool mReady = false;
    std::vector<int> mAccepted;  // serve() only, then the destructor after the join
    std::atomic<int> mAcceptedCount{0};
    std::thread mThread;
};

TEST_F(FairnessTest, NewClientIsServedWhileIdleConnectionsFillTheCap) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    // Peers that connect, take the greeting, and then sit idle, as many as a service keeps.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (size_t i = 0; i < android::host::kDefaultMaxConnectionsPerService; ++i) {
        idle.push_back(std::make_unique<RawConnection>(socketPath(kSocketFile)));
        ASSERT_TRUE(idle.back()->connected());
        ASSERT_TRUE(raw::readGreeting(*idle.back())) << "idle peer " << i << " was not greeted";
    }

    auto client = spawnClient(kName, "check", {"--call"});
    ASSERT_TRUE(client);
    ClientResult result;
    ASSERT_TRUE(awaitOutcome(*client, &result))
            << "a new client was not served within " << kDeadline.count()
            << " s while idle connections held the cap";
    EXPECT_EQ(result.outcome, Outcome::kCallOk);
}

TEST_F(FairnessTest, CallIsServedWhileSlowReadersHoldLargeReplies) {
    // As many binder threads as a typical service runs, and a frame deadline far longer than
    // this test, so that only the serving model can free a thread held by a reply.
    constexpr int kThreads = 5;
    auto service = startService(
            kName, {"--max-threads", std::to_string(kThreads), "--frame-deadline-ms", "600000"});
    ASSERT_TRUE(service);
    constexpr uint32_t kReplyBytes = android::host::kDefaultTransactionSizeLimit;
    std::vector<uint8_t> grow;
    raw::put(&grow, kReplyBytes);
    const std::vector<uint8_t> request = raw::transaction(kGrow, grow);

    // Each slow reader asks for a reply far larger than a socket buffer, takes its header (so
    // that the reply is known to be on its way) and never reads the rest.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kThreads; ++i) {
        slow.push_back(std::make_unique<RawConnection>(socketPath(kSocketFile)));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(raw::readGreeting(*slow.back()));
        ASSERT_TRUE(slow.back()->write(request));
    }
    for (auto& reader : slow) {
        EXPECT_EQ(reader->read(raw::kHeaderSize), raw::header(raw::kReply, 0, 0, kReplyBytes));
    }

    auto client = spawnClient(kName, "check", {"--call"});
    ASSERT_TRUE(client);
    ClientResult result;
    ASSERT_TRUE(awaitOutcome(*client, &result))
            << "a normal call was not served within " << kDeadline.count() << " s while "
            << kThreads << " readers held unread " << kReplyBytes << "-byte replies";
    EXPECT_EQ(result.outcome, Outcome::kCallOk);

    // Once the readers go, the service serves on and shuts down cleanly.
    slow.clear();
    sp<android::IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
    binder.clear();
    EXPECT_EQ(service->stop(), 0);
}

TEST_F(FairnessTest, CallIsServedWhileClientsCallBackToBackOnEveryThread) {
    // A binder thread stays with a connection whose client calls back to back; as many such
    // clients as the service has threads, calling without a pause for as long as the test runs,
    // must still leave a thread for anyone else.
    constexpr int kThreads = 2;
    auto service = startService(kName, {"--max-threads", std::to_string(kThreads)});
    ASSERT_TRUE(service);
    const std::vector<uint8_t> ping =
            raw::header(raw::kTransaction, android::IBinder::PING_TRANSACTION, 0, 0);
    const std::vector<uint8_t> pong = raw::header(raw::kReply, 0, 0, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    Latch started;  // counted by each greedy client once its first call is answered (or failed)
    std::vector<std::thread> greedy;
    for (int i = 0; i < kThreads; ++i) {
        greedy.emplace_back([&] {
            RawConnection raw(socketPath(kSocketFile));
            bool ok = raw.connected() && raw::readGreeting(raw);
            for (bool first = true; ok && !stop.load(); first = false) {
                ok = raw.write(ping) && raw.read(raw::kHeaderSize) == pong;
                if (first) started.count();
            }
            if (!ok) {
                ++failures;
                started.count();
            }
        });
    }
    const bool allCalling = started.waitFor(kThreads);

    ClientResult result;
    std::unique_ptr<ServiceProcess> client;
    if (allCalling) client = spawnClient(kName, "check", {"--call"});
    const bool served = client && awaitOutcome(*client, &result);
    stop = true;
    for (std::thread& t : greedy)
        t.join();
    ASSERT_TRUE(allCalling);
    ASSERT_EQ(failures.load(), 0);
    ASSERT_TRUE(served) << "a call was not served within " << kDeadline.count() << " s while "
                        << kThreads << " clients called back to back";
    EXPECT_EQ(result.outcome, Outcome::kCallOk);
}

TEST_F(FairnessTest, ManyProcessesHoldingProxiesBeyondTheCapAreServedAndToldOfDeath) {
    // Far more client processes than the service keeps connections: each holds a proxy with a
    // death recipient, as long-lived clients do.
    constexpr int kCap = 4;
    constexpr int kClients = 3 * kCap;
    auto service = startService(kName, {"--max-connections", std::to_string(kCap)});
    ASSERT_TRUE(service);
    std::vector<std::unique_ptr<ServiceProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(spawnClient(kName, "check", {"--watch"}));
        ASSERT_TRUE(clients.back());
    }
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i]->waitFor(kNotifyLinked))
                << "client " << i << " did not get a linked proxy within " << kDeadline.count()
                << " s";
    }
    // Every one is served, and none is told of a death that did not happen.
    for (int round = 0; round < 2; ++round) {
        for (auto& client : clients)
            client->send(kCommandCall);
        for (int i = 0; i < kClients; ++i) {
            EXPECT_TRUE(clients[i]->waitFor(kNotifyCallOk)) << "client " << i;
        }
    }
    // When the service dies, every one is told.
    service->kill();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(clients[i]->waitFor(kNotifyDied)) << "client " << i;
    }
    for (auto& client : clients)
        EXPECT_EQ(client->stop(), 0);
}

TEST_F(FairnessTest, FailedServingThreadEndsCallsInFlightAndIsReported) {
    // This process serves; a client in another process watches it and calls.
    auto service = sp<HeldEcho>::make();
    android::ProcessState::self()->startThreadPool();
    ASSERT_EQ(android::defaultServiceManager()->addService(String16(kName), service), OK);
    auto client = spawnClient(kName, "check", {"--watch"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitFor(kNotifyLinked));
    client->send(kCommandCall);
    ASSERT_TRUE(client->waitFor(kNotifyCallOk));

    // A call is being served when the serving side fails.
    service->hold(true);
    client->send(kCommandCall);
    ASSERT_TRUE(service->entered.waitFor(1));
    const uint64_t before = android::host::transportStats().backgroundFailures;
    android::host::failNextReadinessWait(android::host::BackgroundThread::kServing);

    // The caller is not left waiting on the held transaction: its call fails, and its
    // recipient is told, in either order.
    std::set<char> told;
    for (int i = 0; i < 2; ++i) {
        char c = 0;
        ASSERT_TRUE(client->next(&c))
                << "the client heard nothing within " << kDeadline.count() << " s of the failure";
        told.insert(c);
    }
    EXPECT_EQ(told, (std::set<char>{kNotifyCallFailed, kNotifyDied}));
    EXPECT_EQ(android::host::transportStats().backgroundFailures, before + 1);
    EXPECT_NE(android::defaultServiceManager()->addService(String16(kName), service), OK);

    service->hold(false);
    EXPECT_EQ(client->stop(), 0);
}

TEST_F(FairnessTest, LookupOfANameThatNeverGreetsEndsWithinItsBound) {
    // Each peer holds a name as a live registration would, and never completes a greeting.
    const std::vector<uint8_t> greeting = raw::greeting(0x1122334455667788);
    struct Case {
        const char* what;
        const char* instance;
        std::vector<uint8_t> sent;  // on each accepted connection
        bool accepts;
    };
    const Case cases[] = {
            {"never accepts", "backlog", {}, false},
            {"accepts, sends nothing", "mute", {}, true},
            {"half a greeting header", "half",
             std::vector<uint8_t>(greeting.begin(), greeting.begin() + 10), true},
            {"header without its payload", "headonly",
             std::vector<uint8_t>(greeting.begin(), greeting.begin() + raw::kHeaderSize), true},
    };
    std::vector<std::unique_ptr<FakeService>> peers;
    for (const Case& c : cases) {
        peers.push_back(std::make_unique<FakeService>(
                mDir.path(), std::string("binderhost.test.ITestService@") + c.instance, c.sent,
                c.accepts));
        ASSERT_TRUE(peers.back()->ready()) << c.what;
    }
    // A real registration whose process is stopped: its socket takes connections into the
    // backlog, and nobody answers.
    const std::string stoppedName = "binderhost.test.ITestService/stopped";
    auto stopped = startService(stoppedName);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(::kill(stopped->pid(), SIGSTOP), 0);

    struct Lookup {
        std::string what;
        std::string name;
        const char* how;
        std::unique_ptr<ServiceProcess> client;
    };
    std::vector<Lookup> lookups;
    std::vector<std::pair<std::string, std::string>> targets;
    for (const Case& c : cases) {
        targets.emplace_back(c.what, std::string("binderhost.test.ITestService/") + c.instance);
    }
    targets.emplace_back("service stopped (SIGSTOP)", stoppedName);
    // All at once, so that a transport that hangs costs one deadline, not one per lookup.
    for (const auto& [what, name] : targets) {
        for (const char* how : {"check", "get"}) {
            lookups.push_back({what, name, how, spawnClient(name, how)});
            ASSERT_TRUE(lookups.back().client);
        }
    }
    for (Lookup& l : lookups) {
        SCOPED_TRACE(l.what + ", " + l.how + "Service");
        ClientResult result;
        ASSERT_TRUE(awaitOutcome(*l.client, &result))
                << "the lookup did not return within " << kDeadline.count() << " s";
        EXPECT_EQ(result.outcome, Outcome::kNotFound);
        if (std::string(l.how) == "get") {
            EXPECT_LE(result.lookupTook, kGetServiceBound + kSchedulingSlack);
        }
    }
    for (size_t i = 0; i < peers.size(); ++i) {
        if (cases[i].accepts) {
            EXPECT_GT(peers[i]->accepted(), 0) << cases[i].what;
        }
    }
    ::kill(stopped->pid(), SIGCONT);
}

// A greeting that is not exactly a HELLO with its 8-byte instance id is refused at once, as a
// peer that is no service of this transport, never taken for one.
TEST_F(FairnessTest, AGreetingThatIsNotWholeAndWellFormedIsRefused) {
    std::vector<uint8_t> shortHello = raw::header(raw::kHello, 0, 0, 4);
    raw::put(&shortHello, 0x11223344);
    std::vector<uint8_t> longHello = raw::header(raw::kHello, 0, 0, 16);
    longHello.resize(longHello.size() + 16, 0x11);
    std::vector<uint8_t> overfull = raw::greeting(7);
    raw::put(&overfull, 0x55667788);
    raw::Fields withObjects{raw::kHello, 0, 0, 8};
    withObjects.objects = 1;
    std::vector<uint8_t> objects = raw::header(withObjects);
    objects.resize(objects.size() + 8, 0x11);
    std::vector<uint8_t> foreign = raw::greeting(7);
    foreign[0] ^= 0xff;
    std::vector<uint8_t> reply = raw::header(raw::kReply, 0, 0, 8);
    reply.resize(reply.size() + 8, 0x11);
    const struct {
        const char* what;
        const char* instance;
        std::vector<uint8_t> greeting;
    } cases[] = {
            {"an id of 4 bytes", "short", shortHello},
            {"an id of 16 bytes", "long", longHello},
            {"more bytes than the frame says", "overfull", overfull},
            {"descriptor objects announced", "objects", objects},
            {"another magic", "foreign", foreign},
            {"a reply in its place", "reply", reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService peer(mDir.path(), std::string("binderhost.test.ITestService@") + c.instance,
                         c.greeting, true);
        ASSERT_TRUE(peer.ready());
        sp<android::IBinder> binder;
        EXPECT_EQ(android::host::checkService(
                          String16((std::string("binderhost.test.ITestService/") + c.instance)
                                           .c_str()),
                          &binder),
                  android::BAD_VALUE);
        EXPECT_EQ(binder, nullptr);
    }
}

TEST_F(FairnessTest, ServiceThatHangsUpMidReplyFailsTheCallAtOnce) {
    // A reply far longer than its first piece: the service sends that piece and hangs up.
    constexpr uint32_t kAnnounced = 100000;
    constexpr size_t kSent = 4096 - raw::kHeaderSize;
    std::vector<uint8_t> partial = raw::header(raw::kReply, 0, 0, kAnnounced);
    partial.resize(partial.size() + kSent, 0x5a);
    FakeService peer(mDir.path(), "binderhost.test.ITestService@cut", raw::greeting(7), true,
                     partial);
    ASSERT_TRUE(peer.ready());
    auto client = spawnClient("binderhost.test.ITestService/cut", "check", {"--call"});
    ASSERT_TRUE(client);
    ClientResult result;
    ASSERT_TRUE(awaitOutcome(*client, &result))
            << "a call whose service hung up mid-reply did not end within " << kDeadline.count()
            << " s";
    EXPECT_EQ(result.outcome, Outcome::kCallFailed);
    EXPECT_GT(peer.accepted(), 0);
}

}  // namespace
}  // namespace transport_test
