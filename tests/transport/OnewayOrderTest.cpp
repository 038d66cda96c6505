// One-way calls from one thread reach the service in the order they were made, also while other
// threads of the same client keep the binder's ordinary calls busy.
#include <atomic>
#include <thread>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;

constexpr const char* kName = "binderhost.test.ITestService/default";

class OnewayOrderTest : public TransportTest {};

TEST_F(OnewayOrderTest, OnewayCallsKeepTheirOrderWhileOtherCallsAreBusy) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    sp<IBinder> binder = lookup(kName);
    ASSERT_TRUE(binder);

    // Calls the service holds until the test lets them go: the service's binder threads are
    // busy with them while the one-way series starts.
    constexpr int kHeld = 3;
    std::atomic<bool> seriesDone{false};
    std::vector<std::thread> held;
    std::vector<std::thread> busy;
    // On any way out: the busy threads stop, the service goes (ending calls it still holds),
    // and every thread is joined.
    struct Joiner {
        std::atomic<bool>& done;
        ServiceProcess& service;
        std::vector<std::thread>& held;
        std::vector<std::thread>& busy;
        ~Joiner() {
            done = true;
            for (auto& t : busy)
                if (t.joinable()) t.join();
            service.kill();
            for (auto& t : held)
                if (t.joinable()) t.join();
        }
    } joiner{seriesDone, *service, held, busy};
    std::vector<android::status_t> heldResults(kHeld, android::UNKNOWN_ERROR);
    for (int t = 0; t < kHeld; ++t) {
        held.emplace_back([&, t] {
            Parcel data, reply;
            heldResults[t] = binder->transact(kHold, data, &reply);
        });
    }
    for (int t = 0; t < kHeld; ++t)
        ASSERT_TRUE(service->waitFor(kNotifyHeld)) << "hold " << t;

    // Threads making ordinary calls one after another for as long as the series runs, so that
    // the binder's connections are taken and given back all the time.
    constexpr int kBusy = 6;
    std::atomic<int> busyFailures{0};
    std::atomic<int> busyCalls{0};
    for (int t = 0; t < kBusy; ++t) {
        busy.emplace_back([&, t] {
            while (!seriesDone.load()) {
                if (echo(binder, std::vector<uint8_t>(16, static_cast<uint8_t>(t))) != OK) {
                    ++busyFailures;
                }
                ++busyCalls;
            }
        });
    }

    constexpr int kSeries = 2000;
    for (int i = 0; i < kSeries; ++i) {
        Parcel data;
        data.writeInt32(i);
        ASSERT_EQ(binder->transact(kRecord, data, nullptr, IBinder::FLAG_ONEWAY), OK);
        // Halfway through, the held calls are let go: they finish in the middle of the series.
        if (i == kSeries / 2) {
            for (int t = 0; t < kHeld; ++t)
                service->send(kCommandRelease);
        }
    }

    Parcel data, reply;
    data.writeInt32(kSeries);
    ASSERT_EQ(binder->transact(kWaitRecords, data, &reply), OK);
    seriesDone = true;
    for (auto& t : busy)
        t.join();
    for (auto& t : held)
        t.join();
    EXPECT_EQ(service->stop(), 0);

    std::vector<int32_t> records;
    ASSERT_EQ(reply.readInt32Vector(&records), OK);
    ASSERT_EQ(records.size(), size_t{kSeries});
    int outOfOrder = 0;
    for (int i = 0; i < kSeries; ++i) {
        if (records[i] != i) ++outOfOrder;
    }
    EXPECT_EQ(outOfOrder, 0) << "of " << kSeries << " one-way calls, " << outOfOrder
                             << " arrived out of place";
    EXPECT_EQ(busyFailures.load(), 0);
    EXPECT_GT(busyCalls.load(), 0);
    for (int t = 0; t < kHeld; ++t)
        EXPECT_EQ(heldResults[t], OK) << "hold " << t;
}

}  // namespace
}  // namespace transport_test
