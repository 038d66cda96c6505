// Reference counting: RefBase, sp and wp, single-threaded and under concurrent use.
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace {

using android::RefBase;
using android::sp;
using android::wp;

// Counts what happens to it in counters that outlive it.
struct Counters {
    std::atomic<int> firstRefs{0};
    std::atomic<int> lastStrongRefs{0};
    std::atomic<int> destroyed{0};
};

class Tracked : public RefBase {
  public:
    explicit Tracked(Counters* counters) : mCounters(counters) {}
    ~Tracked() override { mCounters->destroyed++; }

  protected:
    void onFirstRef() override { mCounters->firstRefs++; }
    void onLastStrongRef(const void*) override { mCounters->lastStrongRefs++; }

  private:
    Counters* const mCounters;
};

TEST(RefBase, FirstStrongReferenceRunsOnFirstRefOnceAndTheLastDeletes) {
    Counters counters;
    {
        sp<Tracked> a = sp<Tracked>::make(&counters);
        EXPECT_EQ(counters.firstRefs, 1);
        EXPECT_EQ(a->getStrongCount(), 1);
        {
            sp<Tracked> b = a;
            sp<Tracked> c(a.get());
            EXPECT_EQ(a->getStrongCount(), 3);
        }
        EXPECT_EQ(counters.firstRefs, 1);
        EXPECT_EQ(a->getStrongCount(), 1);
        EXPECT_EQ(counters.destroyed, 0);
    }
    EXPECT_EQ(counters.lastStrongRefs, 1);
    EXPECT_EQ(counters.destroyed, 1);
}

TEST(RefBase, WeakPointerPromotesWhileTheObjectLivesAndGivesNullAfterItsDeath) {
    Counters counters;
    sp<Tracked> strong = sp<Tracked>::make(&counters);
    const wp<Tracked> weak = strong;
    {
        const sp<Tracked> promoted = weak.promote();
        EXPECT_EQ(promoted, strong);
        EXPECT_EQ(strong->getStrongCount(), 2);
    }
    strong.clear();
    EXPECT_EQ(counters.destroyed, 1);
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST(RefBase, WeakPointerToAnObjectNeverStronglyHeldDoesNotPromote) {
    Counters counters;
    auto* object = new Tracked(&counters);
    const wp<Tracked> weak(object);
    EXPECT_EQ(weak.promote(), nullptr);
    EXPECT_EQ(counters.firstRefs, 0);
    delete object;
    EXPECT_EQ(weak.promote(), nullptr);  // the count block outlives the object
}

TEST(StrongPointer, MoveAssignmentReleasesTheOldObjectAndTakesOverTheReference) {
    Counters oldCounters;
    Counters newCounters;
    sp<Tracked> target = sp<Tracked>::make(&oldCounters);
    sp<Tracked> source = sp<Tracked>::make(&newCounters);
    Tracked* const moved = source.get();

    target = std::move(source);
    EXPECT_EQ(oldCounters.destroyed, 1);
    EXPECT_EQ(target.get(), moved);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(target->getStrongCount(), 1);
    target = nullptr;
    EXPECT_EQ(newCounters.destroyed, 1);
}

TEST(StrongPointer, FromExistingTakesAnotherReferenceToAHeldObject) {
    Counters counters;
    const sp<Tracked> held = sp<Tracked>::make(&counters);
    const sp<Tracked> again = sp<Tracked>::fromExisting(held.get());
    EXPECT_EQ(again, held);
    EXPECT_EQ(held->getStrongCount(), 2);
    EXPECT_EQ(counters.firstRefs, 1);
}

using StrongPointerDeathTest = ::testing::Test;

TEST_F(StrongPointerDeathTest, FromExistingOnAnObjectNoStrongPointerHoldsAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Counters counters;
    EXPECT_DEATH(sp<Tracked>::fromExisting(new Tracked(&counters)),
                 "incStrongRequireStrong on an object that no strong pointer holds");
    EXPECT_DEATH(
            {
                Tracked stack(&counters);
                stack.incStrongRequireStrong(nullptr);
            },
            "no strong pointer holds");
}

// An assignment that finds its slot changed while it released the old object (as when two
// threads assign one sp at once) reports the race. Here the old object's destructor steals the
// slot's pointer, which is what a second assigning thread would do.
sp<RefBase> gRacedSlot;

class StealsItsSlot : public RefBase {
  public:
    ~StealsItsSlot() override { new sp<RefBase>(std::move(gRacedSlot)); }
};

TEST_F(StrongPointerDeathTest, AssignmentThatSeesItsSlotChangeReportsTheRace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                gRacedSlot = sp<StealsItsSlot>::make();
                gRacedSlot = nullptr;
            },
            "raced");
}

// Every form of assignment checks its slot after releasing the old object; the move forms are
// the ones a registry slot is filled with.
TEST_F(StrongPointerDeathTest, EveryAssignmentFormReportsTheRace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* form;
        void (*assign)();
    } cases[] = {
            {"nullptr", [] { gRacedSlot = nullptr; }},
            {"move", [] { gRacedSlot = sp<RefBase>(sp<StealsItsSlot>::make()); }},
            {"converting move", [] { gRacedSlot = sp<StealsItsSlot>::make(); }},
            {"copy",
             [] {
                 const sp<RefBase> other = sp<StealsItsSlot>::make();
                 gRacedSlot = other;
             }},
            {"converting copy",
             [] {
                 const sp<StealsItsSlot> other = sp<StealsItsSlot>::make();
                 gRacedSlot = other;
             }},
            {"raw pointer", [] { gRacedSlot = new StealsItsSlot(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_DEATH(
                {
                    gRacedSlot = sp<StealsItsSlot>::make();
                    c.assign();
                },
                "raced");
    }
}

// Copy assignment takes its new reference before it drops the old one, so neither assigning a
// pointer to itself nor assigning from a pointer that only the old object holds frees the new one.
class Owner : public RefBase {
  public:
    Owner(Counters* ownerCounters, Counters* childCounters)
        : child(sp<Tracked>::make(childCounters)), mCounters(ownerCounters) {}
    ~Owner() override { mCounters->destroyed++; }
    sp<Tracked> child;

  private:
    Counters* const mCounters;
};

TEST(StrongPointer, CopyAssignmentTakesTheNewReferenceBeforeDroppingTheOld) {
    Counters counters;
    sp<Tracked> self = sp<Tracked>::make(&counters);
    const sp<Tracked>& alias = self;
    self = alias;
    EXPECT_EQ(counters.destroyed, 0);
    EXPECT_EQ(self->getStrongCount(), 1);
    self = self.get();
    EXPECT_EQ(counters.destroyed, 0);
    EXPECT_EQ(self->getStrongCount(), 1);

    Counters ownerCounters;
    Counters childCounters;
    sp<RefBase> slot = sp<Owner>::make(&ownerCounters, &childCounters);
    slot = static_cast<Owner*>(slot.get())->child;
    EXPECT_EQ(ownerCounters.destroyed, 1);
    EXPECT_EQ(childCounters.destroyed, 0);
    EXPECT_EQ(slot->getStrongCount(), 1);
    slot = nullptr;
    EXPECT_EQ(childCounters.destroyed, 1);
}

// Many threads take and drop references to one object at once; run under the tsan preset this
// shows the counts are race-free, and in every build that the object dies exactly once.
TEST(RefBaseConcurrency, ConcurrentCopiesAndReleasesDeleteTheObjectExactlyOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    Counters counters;
    sp<Tracked> shared = sp<Tracked>::make(&counters);
    const wp<Tracked> weak = shared;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns one reference, so the last release may come from any of them.
        threads.emplace_back([&go, &weak, own = shared]() mutable {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                sp<Tracked> copy = own;
                sp<Tracked> promoted = weak.promote();
                EXPECT_NE(promoted, nullptr);
                copy = std::move(promoted);
            }
            own.clear();
        });
    }
    shared.clear();
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counters.firstRefs, 1);
    EXPECT_EQ(counters.lastStrongRefs, 1);
    EXPECT_EQ(counters.destroyed, 1);
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST(RefBaseConcurrency, PromotionRacingTheLastReleaseGivesALiveObjectOrNull) {
    constexpr int kThreads = 4;
    constexpr int kObjects = 200;
    for (int n = 0; n < kObjects; ++n) {
        Counters counters;
        sp<Tracked> last = sp<Tracked>::make(&counters);
        const wp<Tracked> weak = last;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                if (const sp<Tracked> promoted = weak.promote()) {
                    EXPECT_EQ(counters.destroyed, 0);
                    EXPECT_GE(promoted->getStrongCount(), 1);
                }
            });
        }
        go = true;
        last.clear();
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(counters.destroyed, 1);
        ASSERT_EQ(counters.lastStrongRefs, 1);
    }
}

// An object that no strong pointer ever held is deleted by its owner while other threads hold
// weak pointers to it and try to promote them: every promotion fails, and the count block, which
// the last weak pointer frees, outlives the object (asan sees a use after free or a leak).
TEST(RefBaseConcurrency, PromotionRacingTheDirectDeletionOfAnUnheldObjectAlwaysFails) {
    constexpr int kThreads = 4;
    constexpr int kObjects = 200;
    for (int n = 0; n < kObjects; ++n) {
        Counters counters;
        auto* object = new Tracked(&counters);
        const wp<Tracked> weak(object);
        std::atomic<bool> go{false};
        std::atomic<int> promoted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&go, &promoted, own = weak] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < 16; ++i) {
                    if (own.promote() != nullptr) promoted++;
                }
            });
        }
        go = true;
        delete object;
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(promoted, 0);
        ASSERT_EQ(counters.destroyed, 1);
        ASSERT_EQ(counters.firstRefs, 0);
        ASSERT_EQ(weak.promote(), nullptr);
    }
}

}  // namespace
