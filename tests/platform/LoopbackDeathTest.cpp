// A killed loopback binder: dead to every later call, and its recipients told once, elsewhere.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Binder.h>
#include <binder/LoopbackBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <utils/String16.h>

namespace {

using android::BAD_VALUE;
using android::BBinder;
using android::DEAD_OBJECT;
using android::IBinder;
using android::NAME_NOT_FOUND;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::wp;

// Bounds each wait in these tests, so a lost wake-up ends in a failure instead of a hang.
constexpr auto kDeadline = std::chrono::seconds(10);

// Answers every call with OK. While `hold` is set, a call waits inside until it is released.
class Service : public BBinder {
  public:
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

    // Call this before the call that is to be held starts; one that has already passed its wait is
    // not stopped.
    void hold() {
        std::lock_guard<std::mutex> lock(mLock);
        mHold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        mHold = false;
        // One condition variable serves both the held calls and waitForCallInside, so all waiters
        // are woken and each checks its own condition.
        mChanged.notify_all();
    }
    // Waits until a call is inside; false after the deadline.
    bool waitForCallInside() {
        std::unique_lock<std::mutex> lock(mLock);
        // The condition is tested before sleeping, so a call that entered earlier is not missed.
        return mChanged.wait_for(lock, kDeadline, [this] { return mInside > 0; });
    }

  protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
        // The wait below gives up this lock while it sleeps, which lets release() and further
        // calls get in.
        std::unique_lock<std::mutex> lock(mLock);
        ++mInside;
        mChanged.notify_all();
        // With no hold set the condition is true at once and the call goes straight through.
        const bool released = mChanged.wait_for(lock, kDeadline, [this] { return !mHold; });
        --mInside;
        // A call nobody releases returns TIMED_OUT, so a test that expects OK can tell it from one
        // that was let go.
        return released ? reply->writeInt32(7) : android::TIMED_OUT;
    }

  private:
    const String16 mDescriptor{u"svc"};
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mHold = false;
    int mInside = 0;
};

// Records each binderDied: the binder it names and the thread it runs on.
class Recipient : public IBinder::DeathRecipient {
  public:
    struct Death {
        // Weak, so that a recorded death does not keep the binder alive.
        wp<IBinder> who;
        std::thread::id thread;
    };
    void binderDied(const wp<IBinder>& who) override {
        // binderDied runs on another thread than the test that reads the records.
        std::lock_guard<std::mutex> lock(mLock);
        mDeaths.push_back({who, std::this_thread::get_id()});
    }
    std::vector<Death> deaths() {
        std::lock_guard<std::mutex> lock(mLock);
        // Returns a copy made under the lock, so the caller can go through it without holding the
        // lock.
        return mDeaths;
    }

  private:
    std::mutex mLock;
    std::vector<Death> mDeaths;
};

status_t call(const sp<IBinder>& binder) {
    Parcel data;
    Parcel reply;
    return binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply);
}

TEST(LoopbackBinderDeath, TellsEachRecipientOnceOnAnotherThreadAndRefusesLaterCalls) {
    const sp<IBinder> binder = android::makeLoopbackBinder(sp<Service>::make());
    const auto first = sp<Recipient>::make();
    const auto second = sp<Recipient>::make();
    const auto unlinked = sp<Recipient>::make();
    auto dropped = sp<Recipient>::make();
    int cookie = 0;
    ASSERT_EQ(binder->linkToDeath(first), OK);
    ASSERT_EQ(binder->linkToDeath(second, &cookie), OK);
    ASSERT_EQ(binder->linkToDeath(unlinked), OK);
    ASSERT_EQ(binder->linkToDeath(dropped), OK);
    // A failed promote below proves that linkToDeath took no strong reference; whoever links a
    // recipient has to keep it alive.
    const wp<Recipient> droppedWeak = dropped;
    dropped.clear();  // held weakly: nothing keeps it alive, so it is not told
    EXPECT_EQ(droppedWeak.promote(), nullptr);

    wp<IBinder::DeathRecipient> removed;
    EXPECT_EQ(binder->unlinkToDeath(unlinked, nullptr, 0, &removed), OK);
    EXPECT_TRUE(removed == unlinked.get());
    EXPECT_EQ(binder->unlinkToDeath(unlinked), NAME_NOT_FOUND);
    // This failed unlink must leave the link with the cookie in place: `second` is still expected
    // to be told below.
    EXPECT_EQ(binder->unlinkToDeath(second), NAME_NOT_FOUND) << "the cookie is part of the link";
    EXPECT_EQ(binder->linkToDeath(nullptr), BAD_VALUE);
    EXPECT_TRUE(binder->isBinderAlive());
    EXPECT_EQ(call(binder), OK);

    ASSERT_EQ(android::killLoopbackBinder(binder), OK);
    // Kill returns after the recipients have run.
    for (const sp<Recipient>& recipient : {first, second}) {
        const std::vector<Recipient::Death> deaths = recipient->deaths();
        ASSERT_EQ(deaths.size(), 1u);
        EXPECT_TRUE(deaths[0].who == binder.get());
        EXPECT_NE(deaths[0].thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(unlinked->deaths().empty());

    EXPECT_FALSE(binder->isBinderAlive());
    EXPECT_EQ(call(binder), DEAD_OBJECT);
    EXPECT_EQ(binder->pingBinder(), DEAD_OBJECT);
    Parcel data;
    EXPECT_EQ(
            binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, nullptr, IBinder::FLAG_ONEWAY),
            DEAD_OBJECT);
    // A late link is refused rather than told of the death at once, so callers have to check this
    // status.
    EXPECT_EQ(binder->linkToDeath(sp<Recipient>::make()), DEAD_OBJECT);
    // `first` was linked until the kill, but a dead binder answers DEAD_OBJECT for it, not OK or
    // NAME_NOT_FOUND.
    EXPECT_EQ(binder->unlinkToDeath(first), DEAD_OBJECT);

    // A second kill tells nobody again.
    EXPECT_EQ(android::killLoopbackBinder(binder), DEAD_OBJECT);
    EXPECT_EQ(first->deaths().size(), 1u);
    EXPECT_EQ(second->deaths().size(), 1u);
}

TEST(LoopbackBinderDeath, RefusesWhatIsNotALoopbackBinder) {
    // A local object used directly, with no loopback binder around it: the kill must refuse it and
    // leave it able to answer.
    const sp<IBinder> local = sp<Service>::make();
    EXPECT_EQ(android::killLoopbackBinder(local), BAD_VALUE);
    EXPECT_EQ(android::killLoopbackBinder(nullptr), BAD_VALUE);
    EXPECT_EQ(call(local), OK);
}

TEST(LoopbackBinderDeath, LetsACallInsideTheServiceFinish) {
    const auto service = sp<Service>::make();
    const sp<IBinder> binder = android::makeLoopbackBinder(service);
    // Set before the thread starts, otherwise the call could finish before the kill.
    service->hold();
    // The async policy is needed: a deferred call would not start until get(), and
    // waitForCallInside would time out. The future is declared after `binder`, so its destructor
    // waits for the thread while the captured reference is still valid.
    auto inside = std::async(std::launch::async, [&binder] { return call(binder); });
    ASSERT_TRUE(service->waitForCallInside());

    // The call is still held here. A kill that waited for it would last until the hold times out,
    // and the call would then answer TIMED_OUT instead of OK.
    ASSERT_EQ(android::killLoopbackBinder(binder), OK);
    // The hold is still on, so an immediate DEAD_OBJECT also shows that this call did not enter
    // the service.
    EXPECT_EQ(call(binder), DEAD_OBJECT);
    service->release();
    ASSERT_EQ(inside.wait_for(kDeadline), std::future_status::ready);
    // OK shows that a call already inside keeps its own result although its binder died meanwhile.
    EXPECT_EQ(inside.get(), OK);
    // The service itself lives on: a new binder around it is a restarted service.
    EXPECT_EQ(call(android::makeLoopbackBinder(service)), OK);
}

// A recipient may call back into the dead binder, and kill another one, without a deadlock.
TEST(LoopbackBinderDeath, RecipientsMayCallTheDeadBinder) {
    const sp<IBinder> binder = android::makeLoopbackBinder(sp<Service>::make());
    const sp<IBinder> other = android::makeLoopbackBinder(sp<Service>::make());
    class Reentrant : public IBinder::DeathRecipient {
      public:
        explicit Reentrant(sp<IBinder> other) : mOther(std::move(other)) {}
        void binderDied(const wp<IBinder>& who) override {
            // The promote succeeds because the test holds `binder` throughout the kill.
            const sp<IBinder> dead = who.promote();
            // A braced list is evaluated from left to right, so the statuses stand in call order.
            // If the kill held a lock that these calls need, the test would hang here.
            seen = {call(dead), dead->linkToDeath(this), android::killLoopbackBinder(dead),
                    android::killLoopbackBinder(mOther)};
        }
        // Needs no lock: it is written while binderDied runs and read after the kill has returned,
        // which is after its recipients have finished.
        std::vector<status_t> seen;

      private:
        const sp<IBinder> mOther;
    };
    const auto recipient = sp<Reentrant>::make(other);
    ASSERT_EQ(binder->linkToDeath(recipient), OK);
    ASSERT_EQ(android::killLoopbackBinder(binder), OK);
    // The first three go to the dead binder; the last is the first kill of `other`, so it
    // succeeds.
    EXPECT_EQ(recipient->seen, (std::vector<status_t>{DEAD_OBJECT, DEAD_OBJECT, DEAD_OBJECT, OK}));
    EXPECT_FALSE(other->isBinderAlive());
}

}  // namespace
