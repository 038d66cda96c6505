// Death notices over a client's whole life: watches made long after the first death are still
// reported, and a death that has been reported costs the process nothing afterwards.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::DEAD_OBJECT;
using android::IBinder;
using android::OK;
using android::sp;
using android::String16;
using android::wp;

constexpr const char* kName = "binderhost.test.ITestService/default";

class CountingRecipient : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>&) override { mDied.count(); }
    bool waitForDeath() { return mDied.waitFor(1); }
    int deaths() { return mDied.value(); }

  private:
    Latch mDied;
};

class DeathWatchTest : public TransportTest {};

// Each round registers the service anew, links a fresh recipient to a fresh binder and kills
// the service. From the second round on, the watcher has already reported a death and gone
// back to waiting when the new watch is made: the watch must still be seen. Every binder of an
// earlier round stays held, so that no unwatch on release wakes the watcher by chance.
TEST_F(DeathWatchTest, AWatchMadeAfterAnEarlierDeathIsStillReported) {
    constexpr int kRounds = 3;
    std::vector<sp<IBinder>> binders;
    std::vector<sp<CountingRecipient>> recipients;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto service = startService(kName);
        ASSERT_TRUE(service);
        sp<IBinder> binder = android::defaultServiceManager()->waitForService(String16(kName));
        ASSERT_TRUE(binder);
        ASSERT_EQ(echo(binder), OK);
        auto recipient = sp<CountingRecipient>::make();
        ASSERT_EQ(binder->linkToDeath(recipient), OK);
        binders.push_back(binder);
        recipients.push_back(recipient);

        service->kill();
        ASSERT_TRUE(recipient->waitForDeath())
                << "the death of round " << round << " was never reported";
        EXPECT_EQ(echo(binder), DEAD_OBJECT);
    }
    for (const auto& recipient : recipients)
        EXPECT_EQ(recipient->deaths(), 1);
}

double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Once a death has been reported, nothing is left for the watcher to wait on but new watches:
// the process goes idle. Measured as this process's CPU time over a stretch of wall time in
// which the test itself does nothing; a watcher that keeps a dead watch in its wait set turns
// that stretch into a busy loop on one core.
TEST_F(DeathWatchTest, AReportedDeathLeavesTheProcessIdle) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    auto recipient = sp<CountingRecipient>::make();
    ASSERT_EQ(binder->linkToDeath(recipient), OK);
    // A second binder, still alive, keeps the watcher watching something.
    auto other = startService("binderhost.test.ITestService/other");
    ASSERT_TRUE(other);
    sp<IBinder> otherBinder = lookup("binderhost.test.ITestService/other");
    ASSERT_TRUE(otherBinder);
    auto otherRecipient = sp<CountingRecipient>::make();
    ASSERT_EQ(otherBinder->linkToDeath(otherRecipient), OK);

    service->kill();
    ASSERT_TRUE(recipient->waitForDeath());

    const auto wall = std::chrono::milliseconds(400);
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(wall);
    const double used = processCpuSeconds() - before;
    const double share = used / std::chrono::duration<double>(wall).count();
    EXPECT_LT(share, 0.25) << "the process used " << static_cast<int>(used * 1000)
                           << " ms of CPU in " << wall.count() << " ms of doing nothing";
    EXPECT_EQ(recipient->deaths(), 1);
    EXPECT_EQ(otherRecipient->deaths(), 0);
    EXPECT_EQ(echo(otherBinder), OK);
}

// A shutdown ends the watcher and forgets its watches; a link made on a binder kept across it is
// watched again.
TEST_F(DeathWatchTest, ALinkMadeAfterAShutdownIsStillReported) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    ASSERT_EQ(binder->linkToDeath(sp<CountingRecipient>::make()), OK);
    ASSERT_EQ(android::host::shutdownTransport(), OK);

    auto recipient = sp<CountingRecipient>::make();
    ASSERT_EQ(binder->linkToDeath(recipient), OK);
    service->kill();
    EXPECT_TRUE(recipient->waitForDeath()) << "the death was never reported";
    EXPECT_EQ(recipient->deaths(), 1);
}

// Deaths under load: threads calling as fast as they can, each with recipients of its own on a
// binder it holds, while two services are killed at once and registered anew round after round.
// Every recipient is told of each death it was linked for once, never twice, and never before it.
TEST_F(DeathWatchTest, UnderLoadEveryLinkedRecipientIsToldOfEachDeathOnce) {
    constexpr int kRounds = 8;
    constexpr int kThreads = 6;
    constexpr int kRecipientsPerThread = 4;
    const std::string names[] = {kName, "binderhost.test.ITestService/second"};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<ServiceProcess>> services;
        for (const std::string& name : names) {
            services.push_back(startService(name));
            ASSERT_TRUE(services.back());
        }
        Latch linked;
        std::atomic<bool> killed{false};
        std::vector<std::vector<sp<CountingRecipient>>> recipients(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> earlyDeaths{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                sp<IBinder> binder = lookup(names[t % 2]);
                if (!binder) return linked.count();
                for (int r = 0; r < kRecipientsPerThread; ++r) {
                    recipients[t].push_back(sp<CountingRecipient>::make());
                    EXPECT_EQ(binder->linkToDeath(recipients[t].back()), OK);
                }
                linked.count();
                // Calls until the service is gone; the binder is held until every recipient of
                // this thread has been told.
                while (echo(binder) == OK) {
                }
                if (!killed.load()) ++earlyDeaths;
                for (auto& recipient : recipients[t])
                    EXPECT_TRUE(recipient->waitForDeath());
            });
        }
        ASSERT_TRUE(linked.waitFor(kThreads));
        killed = true;
        for (auto& service : services)
            service->kill();
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(earlyDeaths.load(), 0);
        for (const auto& mine : recipients) {
            ASSERT_EQ(mine.size(), static_cast<size_t>(kRecipientsPerThread));
            for (const auto& recipient : mine)
                EXPECT_EQ(recipient->deaths(), 1);
        }
    }
}

// A binder whose every reference has gone unlinks its recipients, as on a device: a death after
// that is told to nobody. A binder of the same service looked up afterwards watches it anew
// (and its watch replaces the one the first binder's process had): it is told, and only of the
// real death.
TEST_F(DeathWatchTest, ABinderLetGoTellsNobodyAndOneLookedUpAgainIsTold) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    auto dropped = sp<CountingRecipient>::make();
    {
        sp<IBinder> binder = lookup(kName);
        ASSERT_TRUE(binder);
        ASSERT_EQ(binder->linkToDeath(dropped), OK);
    }
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);
    auto held = sp<CountingRecipient>::make();
    ASSERT_EQ(binder->linkToDeath(held), OK);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(echo(binder), OK);
    EXPECT_TRUE(binder->isBinderAlive());
    EXPECT_EQ(held->deaths(), 0);

    service->kill();
    ASSERT_TRUE(held->waitForDeath());
    EXPECT_EQ(held->deaths(), 1);
    EXPECT_EQ(dropped->deaths(), 0);
}

}  // namespace
}  // namespace transport_test
