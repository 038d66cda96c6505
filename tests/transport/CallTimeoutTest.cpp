// ScopedCallTimeout: a call without a reply in time fails with TIMED_OUT on the guard's thread
// only; nested guards, refused timeouts, and one-way calls to a service that stopped reading.
#include <future>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::TIMED_OUT;
using android::host::ScopedCallTimeout;
using std::chrono::milliseconds;

constexpr const char* kName = "binderhost.test.ITestService/timeout";
// Short, so that the tests that wait for it to pass stay short.
constexpr milliseconds kShort{200};

android::status_t hold(const sp<IBinder>& binder) {
    Parcel data, reply;
    return binder->transact(kHold, data, &reply);
}

class CallTimeoutTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        mService = startService(kName);
        ASSERT_TRUE(mService);
        mBinder = lookup(kName);
        ASSERT_TRUE(mBinder);
    }
    void TearDown() override {
        mService.reset();
        TransportTest::TearDown();
    }

    // A kHold call on its own thread, under a guard of `timeout` unless it is zero; returns once
    // the service holds it.
    std::future<android::status_t> holdAsync(milliseconds timeout) {
        auto call = std::async(std::launch::async, [this, timeout] {
            if (timeout.count() == 0) return hold(mBinder);
            ScopedCallTimeout guard(timeout);
            return hold(mBinder);
        });
        EXPECT_TRUE(mService->waitFor(kNotifyHeld));
        return call;
    }

    std::unique_ptr<ServiceProcess> mService;
    sp<IBinder> mBinder;
};

TEST_F(CallTimeoutTest, AHungCallTimesOutOnItsThreadOnlyAndTheBinderServesOn) {
    auto guarded = std::async(std::launch::async, [this] {
        ScopedCallTimeout guard(kShort);
        EXPECT_EQ(guard.status(), OK);
        return hold(mBinder);
    });
    ASSERT_TRUE(mService->waitFor(kNotifyHeld));
    // Made while the guard lives: a timeout that leaked to other threads would end this one too.
    const auto unguardedStart = std::chrono::steady_clock::now();
    auto unguarded = holdAsync(milliseconds(0));
    EXPECT_EQ(resultWithinDeadline(guarded, "the guarded call"), TIMED_OUT);
    EXPECT_EQ(unguarded.wait_until(unguardedStart + 3 * kShort), std::future_status::timeout)
            << "the call of another thread ended with the guarded one";
    // The guarded call is still held in the service (it may well run on): both are let go.
    mService->send(kCommandRelease);
    mService->send(kCommandRelease);
    EXPECT_EQ(resultWithinDeadline(unguarded, "the unguarded call"), OK);
    // The timed-out call's connection is gone, the binder lives on.
    EXPECT_EQ(echo(mBinder), OK);
    ScopedCallTimeout guard(milliseconds(60000));
    EXPECT_EQ(echo(mBinder), OK);
}

TEST_F(CallTimeoutTest, TheInnermostGuardAppliesAndARefusedOneChangesNothing) {
    std::promise<android::status_t> underInner;
    auto innerResult = underInner.get_future();
    auto calls = std::async(std::launch::async, [&] {
        ScopedCallTimeout outer(kShort);
        {
            // Longer than the outer one: the call outlives the outer guard's time.
            ScopedCallTimeout inner(milliseconds(60000));
            underInner.set_value(hold(mBinder));
        }
        // The outer guard applies again; a refused one inside it changes nothing.
        EXPECT_EQ(hold(mBinder), TIMED_OUT);
        for (const milliseconds refused : {milliseconds(0), milliseconds(-5)}) {
            ScopedCallTimeout guard(refused);
            EXPECT_EQ(guard.status(), android::BAD_VALUE);
            EXPECT_EQ(hold(mBinder), TIMED_OUT);
        }
        return true;
    });
    ASSERT_TRUE(mService->waitFor(kNotifyHeld));
    EXPECT_EQ(innerResult.wait_for(3 * kShort), std::future_status::timeout)
            << "the outer guard applied inside the inner one";
    mService->send(kCommandRelease);
    EXPECT_EQ(resultWithinDeadline(innerResult, "the call under the inner guard"), OK);
    EXPECT_TRUE(resultWithinDeadline(calls, "the guarded calls"));
    // The three timed-out calls are still held in the service.
    for (int i = 0; i < 3; ++i)
        mService->send(kCommandRelease);
}

TEST_F(CallTimeoutTest, AOnewayCallToAServiceThatStopsReadingEndsInTime) {
    std::vector<uint8_t> bytes(256 * 1024, 0x5a);
    Parcel data;
    data.setData(bytes.data(), bytes.size());
    struct Case {
        const char* what;
        milliseconds frameDeadline;
        milliseconds guard;  // 0: none
    };
    const Case cases[] = {
            {"the frame deadline", kShort, milliseconds(0)},
            {"a guard shorter than the frame deadline", milliseconds(60000), kShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The one-way connection is open and greeted; then the service stops. Its socket takes
        // a few frames into its queue, then none: the calls fill it until one cannot be sent.
        ASSERT_EQ(mBinder->transact(kRecord, data, nullptr, IBinder::FLAG_ONEWAY), OK);
        ASSERT_TRUE(mService->suspend());
        android::host::setFrameDeadline(c.frameDeadline);
        auto sending = std::async(std::launch::async, [&] {
            std::unique_ptr<ScopedCallTimeout> guard;
            if (c.guard.count() > 0) guard = std::make_unique<ScopedCallTimeout>(c.guard);
            android::status_t st = OK;
            for (int i = 0; i < 1000 && st == OK; ++i)
                st = mBinder->transact(kRecord, data, nullptr, IBinder::FLAG_ONEWAY);
            return st;
        });
        EXPECT_EQ(resultWithinDeadline(sending, "the one-way calls"), TIMED_OUT);
        android::host::setFrameDeadline(android::host::kDefaultFrameDeadline);
        ASSERT_TRUE(mService->resume());
    }
}

}  // namespace
}  // namespace transport_test
