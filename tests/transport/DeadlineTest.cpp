// Deadlines hold while signals keep interrupting the waits: after each EINTR a wait goes on for
// the time left until its deadline, never for its whole timeout again, so a process that handles
// a signal every 20 ms still sees every deadline end within 10% of its length.
#include <sys/socket.h>

#include <functional>

#include "RawFrame.h"
#include "SignalStorm.h"
#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::sp;
using android::String16;
using Clock = std::chrono::steady_clock;

constexpr auto kSignalPeriod = std::chrono::milliseconds(20);
// How far past its deadline a wait may end, as a share of the deadline.
constexpr double kSlack = 0.10;
// How long a lookup waits to connect and be greeted before it gives up (checkService), and how
// long getService waits for a name to be registered and to answer.
constexpr auto kConnectDeadline = std::chrono::milliseconds(2000);
constexpr auto kGetServiceWait = std::chrono::milliseconds(5000);

constexpr const char* kName = "binderhost.test.ITestService/deadline";
constexpr const char* kSocketFile = "binderhost.test.ITestService@deadline.sock";

class DeadlineTest : public TransportTest {
  protected:
    static void expectWithin(Clock::duration took, std::chrono::milliseconds deadline) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
        EXPECT_GE(ms, deadline);
        EXPECT_LE(ms.count(), static_cast<long long>(deadline.count() * (1 + kSlack)))
                << "a wait of " << deadline.count() << " ms took " << ms.count() << " ms";
    }
};

TEST_F(DeadlineTest, AServiceDropsAStalledFrameAtItsDeadline) {
    constexpr auto kFrameDeadline = std::chrono::milliseconds(300);
    // Every thread of the service, its accepting thread among them, gets the signals.
    auto service =
            startService(kName, {"--frame-deadline-ms", std::to_string(kFrameDeadline.count()),
                                 "--signal-every-ms", std::to_string(kSignalPeriod.count())});
    ASSERT_TRUE(service);
    sp<android::IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    const ServiceStats before = stats(binder);
    RawConnection raw(socketPath(kSocketFile));
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw::readGreeting(raw));
    std::vector<uint8_t> half = raw::header(raw::kTransaction, kEcho, 0, 100);
    half.resize(half.size() + 50, 0xee);
    const auto start = Clock::now();
    ASSERT_TRUE(raw.write(half));
    ASSERT_TRUE(raw.waitForClose()) << "the stalled frame was not dropped";
    expectWithin(Clock::now() - start, kFrameDeadline);
    // Counted as what it was: a frame dropped at its deadline.
    const ServiceStats after = stats(binder);
    EXPECT_EQ(after.framesExpired, before.framesExpired + 1);
    EXPECT_EQ(after.reclaimed, before.reclaimed);
}

TEST_F(DeadlineTest, LookupsEndAtTheirDeadlines) {
    // A listening socket under the name that never accepts, with room for one waiting
    // connection: a first connection waits there for a greeting that never comes; once the
    // backlog is full, a connection waits to be let in at all.
    std::string path = socketPath(kSocketFile);
    zvtest::UniqueFd listener(::socket(AF_UNIX, raw::kSocketType | SOCK_CLOEXEC, 0));
    const sockaddr_un address = zvtest::socketAddress(path);
    ASSERT_TRUE(listener.valid());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<zvtest::UniqueFd> queued;

    struct Case {
        const char* what;
        std::chrono::milliseconds deadline;
        std::function<bool()> lookup;  // true when it ended as it should at the deadline
    };
    const Case cases[] = {
            {"connected, no greeting", kConnectDeadline,
             [&] {
                 sp<android::IBinder> binder;
                 return android::host::checkService(String16(kName), &binder) == android::TIMED_OUT;
             }},
            {"the backlog full", kConnectDeadline,
             [&] {
                 // Connections are made until one finds no room: then the backlog is full.
                 while (queued.size() < 8) {
                     zvtest::UniqueFd fd =
                             zvtest::connectTo(path, raw::kSocketType | SOCK_NONBLOCK);
                     if (!fd.valid()) break;
                     queued.push_back(std::move(fd));
                 }
                 sp<android::IBinder> binder;
                 return android::host::checkService(String16(kName), &binder) == android::TIMED_OUT;
             }},
            {"getService of a registered service that does not answer", kGetServiceWait,
             [] {
                 return android::defaultServiceManager()->getService(String16(kName)) == nullptr;
             }},
            {"getService of a name nobody registers", kGetServiceWait,
             [] {
                 return android::defaultServiceManager()->getService(
                                String16("binderhost.test.ITestService/nobody")) == nullptr;
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignalStorm storm(::pthread_self(), kSignalPeriod, 3 * c.deadline);
        const int before = SignalStorm::delivered();
        const auto start = Clock::now();
        EXPECT_TRUE(c.lookup());
        const auto took = Clock::now() - start;
        expectWithin(took, c.deadline);
        // The storm reached the waiting thread, many times over.
        EXPECT_GE(SignalStorm::delivered() - before, c.deadline / kSignalPeriod / 2);
    }
}

}  // namespace
}  // namespace transport_test
