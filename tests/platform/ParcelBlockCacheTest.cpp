// Large parcel blocks kept between parcels: a large parcel made after another one reuses its
// memory, a reused block gives the same bytes as fresh storage, and what the threads keep stays
// bounded by size, count and age, and is given back when a thread exits.
//
// Each case runs its parcels on threads of its own, whose caches start empty, and compares the
// process-wide counts with what they were before it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <binder/HostParcelCache.h>
#include <binder/Parcel.h>

#include "AllocationProbe.h"

namespace {

using android::OK;
using android::Parcel;
using android::host::kParcelCacheBlocksPerThread;
using android::host::kParcelCacheIdle;
using android::host::kParcelCacheMaxBlock;
using android::host::kParcelCacheMaxBytes;
using android::host::kParcelCacheMinBlock;
using android::host::parcelCacheStats;
using platformtest::allocationProbeWorks;
using platformtest::allocationsDuring;

constexpr size_t kLarge = 900 * 1024;

// Runs `body` on a new thread and waits for it to end.
template <typename Body>
void onNewThread(Body body) {
    std::thread(body).join();
}

// A parcel with a heap block of at least `size` bytes, of which only the first word is written.
std::unique_ptr<Parcel> parcelWithCapacity(size_t size) {
    auto parcel = std::make_unique<Parcel>();
    EXPECT_EQ(parcel->setDataCapacity(size), OK);
    EXPECT_EQ(parcel->writeInt32(1), OK);
    return parcel;
}

// Threads meet here between phases; false when they have not all arrived within a generous
// deadline, so that a lost thread fails the test instead of hanging it.
class Phases {
  public:
    explicit Phases(int parties) : mParties(parties) {}
    bool arriveAndWait() {
        std::unique_lock<std::mutex> lock(mLock);
        const int generation = mGeneration;
        if (++mArrived == mParties) {
            mArrived = 0;
            ++mGeneration;
            mChanged.notify_all();
            return true;
        }
        return mChanged.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return mGeneration != generation; });
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    const int mParties;
    int mArrived = 0;
    int mGeneration = 0;
};

TEST(ParcelBlockCache, ALargeParcelReusesTheMemoryOfTheLastOneOnItsThread) {
    onNewThread([] {
        const size_t keptBefore = parcelCacheStats().keptBlocks;
        const uint8_t* first = nullptr;
        {
            auto parcel = parcelWithCapacity(kLarge);
            first = parcel->data();
        }
        EXPECT_EQ(parcelCacheStats().keptBlocks, keptBefore + 1);
        // Smaller, but still large: the kept block serves it, with no allocation.
        std::unique_ptr<Parcel> again;
        const size_t allocations =
                allocationsDuring([&] { again = parcelWithCapacity(kLarge - 100 * 1024); });
        EXPECT_EQ(again->data(), first);
        EXPECT_GE(again->dataCapacity(), kLarge);
        if (allocationProbeWorks()) {
            EXPECT_EQ(allocations, 1u) << "only the Parcel object itself";
        }
        EXPECT_EQ(parcelCacheStats().keptBlocks, keptBefore);
    });
}

TEST(ParcelBlockCache, OnlyBlocksWithinTheBoundsAreKept) {
    const struct {
        size_t size;
        bool kept;
    } cases[] = {
            {kParcelCacheMinBlock / 4, false},
            {kParcelCacheMinBlock, true},
            {kLarge, true},
            {kParcelCacheMaxBlock, true},
            {kParcelCacheMaxBlock + 1, false},
            {3 * kParcelCacheMaxBlock, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.size));
        onNewThread([&] {
            const auto before = parcelCacheStats();
            size_t capacity = 0;
            {
                auto parcel = parcelWithCapacity(c.size);
                capacity = parcel->dataCapacity();
            }
            const auto after = parcelCacheStats();
            EXPECT_EQ(after.keptBlocks, before.keptBlocks + (c.kept ? 1 : 0));
            EXPECT_EQ(after.keptBytes, before.keptBytes + (c.kept ? capacity : 0));
        });
    }
}

TEST(ParcelBlockCache, AThreadKeepsItsLargestBlocksUpToItsCount) {
    static_assert(kParcelCacheBlocksPerThread == 2, "the sizes below are for two slots");
    onNewThread([] {
        const auto before = parcelCacheStats();
        // Given back smallest first, then one smaller than both kept ones: the two largest stay.
        const size_t sizes[] = {kParcelCacheMinBlock, kLarge, 2 * kLarge, kLarge / 2};
        std::vector<std::unique_ptr<Parcel>> parcels;
        size_t largestTwo = 0;
        for (const size_t size : sizes) {
            parcels.push_back(parcelWithCapacity(size));
            if (size >= kLarge) largestTwo += parcels.back()->dataCapacity();
        }
        parcels.clear();
        const auto after = parcelCacheStats();
        EXPECT_EQ(after.keptBlocks, before.keptBlocks + kParcelCacheBlocksPerThread);
        EXPECT_EQ(after.keptBytes, before.keptBytes + largestTwo);
    });
}

// The kept block is dirty: whatever the parcel does not write itself must still read as zero.
TEST(ParcelBlockCache, AReusedBlockGivesTheBytesOfFreshStorage) {
    onNewThread([] {
        {
            Parcel dirty;
            const std::vector<uint8_t> ones(kLarge, 0xff);
            ASSERT_EQ(dirty.write(ones.data(), ones.size()), OK);
        }
        Parcel p;
        p.setDataPosition(kLarge / 2);  // a gap, then a 3-byte item with its padding
        const uint8_t three[3] = {1, 2, 3};
        ASSERT_EQ(p.write(three, sizeof three), OK);
        ASSERT_EQ(p.setDataSize(kLarge), OK);  // zero-extended
        ASSERT_GE(p.dataCapacity(), kLarge);
        std::vector<uint8_t> expected(kLarge, 0);
        std::memcpy(expected.data() + kLarge / 2, three, sizeof three);
        EXPECT_TRUE(std::memcmp(p.data(), expected.data(), kLarge) == 0);
    });
}

// Parcels made on eight threads and destroyed on their own or a neighbour's: the caches never
// keep more than the process-wide bound; once idle, the next use of a thread's cache gives back
// what was not reused; when the threads exit, everything they kept is given back.
TEST(ParcelBlockCache, ABurstOnManyThreadsStaysBoundedAndIsGivenBackWhenIdleAndOnExit) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    const size_t sizes[] = {kParcelCacheMinBlock, 200 * 1024, kLarge,    2 * kLarge,
                            kParcelCacheMaxBlock, 16 * 1024,  5 * kLarge};
    const auto before = parcelCacheStats();

    // Parcels a thread hands to its neighbour to destroy.
    struct Mailbox {
        std::mutex lock;
        std::vector<std::unique_ptr<Parcel>> parcels;
    };
    Mailbox mailboxes[kThreads];
    const auto drain = [&](int t) {
        std::vector<std::unique_ptr<Parcel>> mine;
        {
            std::lock_guard<std::mutex> hold(mailboxes[t].lock);
            mine.swap(mailboxes[t].parcels);
        }
        mine.clear();  // destroyed on this thread
    };

    Phases phases(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                auto parcel = parcelWithCapacity(sizes[(t + r) % std::size(sizes)]);
                if (r % 2 == 1) {
                    Mailbox& next = mailboxes[(t + 1) % kThreads];
                    std::lock_guard<std::mutex> hold(next.lock);
                    next.parcels.push_back(std::move(parcel));
                }
                drain(t);
                EXPECT_LE(parcelCacheStats().keptBytes, kParcelCacheMaxBytes);
            }
            EXPECT_TRUE(phases.arriveAndWait());  // every parcel has been handed over
            drain(t);
            EXPECT_TRUE(phases.arriveAndWait());  // the main thread looks at the counts
            EXPECT_TRUE(phases.arriveAndWait());  // ... and lets the kept blocks age
            // One use of this thread's cache: it takes at most one block and gives back the rest.
            (void)parcelWithCapacity(kParcelCacheMinBlock);
            EXPECT_TRUE(phases.arriveAndWait());
            EXPECT_TRUE(phases.arriveAndWait());  // then the thread exits
        });
    }

    ASSERT_TRUE(phases.arriveAndWait());
    ASSERT_TRUE(phases.arriveAndWait());
    const auto burst = parcelCacheStats();
    EXPECT_LE(burst.keptBytes, kParcelCacheMaxBytes);
    EXPECT_LE(burst.keptBlocks, before.keptBlocks + kThreads * kParcelCacheBlocksPerThread);
    EXPECT_GT(burst.keptBlocks, before.keptBlocks) << "the burst kept nothing at all";

    android::host::advanceParcelCacheClock(2 * kParcelCacheIdle);
    ASSERT_TRUE(phases.arriveAndWait());
    ASSERT_TRUE(phases.arriveAndWait());
    const auto idle = parcelCacheStats();
    EXPECT_LE(idle.keptBlocks, before.keptBlocks + kThreads);
    EXPECT_LE(idle.keptBytes, before.keptBytes + kThreads * kParcelCacheMaxBlock);

    ASSERT_TRUE(phases.arriveAndWait());
    for (std::thread& thread : threads)
        thread.join();
    const auto exited = parcelCacheStats();
    EXPECT_EQ(exited.keptBlocks, before.keptBlocks);
    EXPECT_EQ(exited.keptBytes, before.keptBytes);
}

// A thread-local parcel made before the thread first used its cache is destroyed after the cache
// is: its block goes straight back to the heap (the leak checker of the asan build sees a block
// that went nowhere).
TEST(ParcelBlockCache, AParcelThatOutlivesItsThreadsCacheFreesItsBlock) {
    const auto before = parcelCacheStats();
    onNewThread([] {
        thread_local Parcel late;
        ASSERT_EQ(late.setDataCapacity(kLarge), OK);
        (void)parcelWithCapacity(kLarge);  // kept until the thread exits
    });
    const auto after = parcelCacheStats();
    EXPECT_EQ(after.keptBlocks, before.keptBlocks);
    EXPECT_EQ(after.keptBytes, before.keptBytes);
}

}  // namespace
