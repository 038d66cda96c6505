// Shared regions on their own, in this process: which regions a reader refuses before it maps
// them, the ranges it refuses to copy, how a sender's region is sealed and grows, and how both
// ends count regions under a service's bound on buffered bytes. Built against a static copy of the
// platform, as SharedRegion.h is internal.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "MemoryFile.h"
#include "Settings.h"
#include "SharedRegion.h"
#include "TempDir.h"

namespace transport_test {
namespace {

using binderhost::BufferAccount;
using binderhost::BufferBudget;
using binderhost::Counters;
using binderhost::Fault;
using binderhost::Faults;
using binderhost::InRegion;
using binderhost::OutRegion;
using binderhost::RegionCheck;
using binderhost::Settings;
using binderhost::SharedRegions;
using binderhost::UniqueFd;
using zvtest::kRegionSeals;
using zvtest::memoryFile;

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

const char* nameOf(RegionCheck check) {
    switch (check) {
        case RegionCheck::kOk:
            return "kOk";
        case RegionCheck::kNotSealed:
            return "kNotSealed";
        case RegionCheck::kNotMemory:
            return "kNotMemory";
        case RegionCheck::kBadSize:
            return "kBadSize";
        case RegionCheck::kNotLarger:
            return "kNotLarger";
        case RegionCheck::kTooMany:
            return "kTooMany";
        case RegionCheck::kCannotMap:
            return "kCannotMap";
    }
    return "?";
}

TEST(SharedRegionTest, AReaderMapsOnlySealedMemoryFilesWithinItsBound) {
    zvtest::TempDir dir("bht");
    const size_t bound = 16 * kPage;
    struct Case {
        const char* what;
        std::function<UniqueFd()> make;
        RegionCheck expected;
    };
    const Case cases[] = {
            {"a sealed memory file", [&] { return memoryFile(4 * kPage, kRegionSeals); },
             RegionCheck::kOk},
            {"one of exactly the bound", [&] { return memoryFile(bound, kRegionSeals); },
             RegionCheck::kOk},
            {"one whose size is not whole pages",
             [&] { return memoryFile(kPage + 3, kRegionSeals); }, RegionCheck::kOk},
            {"without seals: it could shrink under the reader",
             [&] { return memoryFile(kPage, 0); }, RegionCheck::kNotSealed},
            {"sealed against growing only", [&] { return memoryFile(kPage, F_SEAL_GROW); },
             RegionCheck::kNotSealed},
            {"sealed against shrinking only", [&] { return memoryFile(kPage, F_SEAL_SHRINK); },
             RegionCheck::kNotSealed},
            {"empty", [&] { return memoryFile(0, kRegionSeals); }, RegionCheck::kBadSize},
            {"larger than the bound", [&] { return memoryFile(bound + 1, kRegionSeals); },
             RegionCheck::kBadSize},
            {"a pipe",
             [] {
                 int fds[2];
                 if (::pipe2(fds, O_CLOEXEC) != 0) return UniqueFd();
                 ::close(fds[1]);
                 return UniqueFd(fds[0]);
             },
             RegionCheck::kNotMemory},
            {"a device", [] { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); },
             RegionCheck::kNotMemory},
            {"a sealed memory file open for writing only",
             [&] {
                 UniqueFd region = memoryFile(kPage, kRegionSeals);
                 const std::string path = "/proc/self/fd/" + std::to_string(region.get());
                 return UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
             },
             RegionCheck::kNotMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd fd = c.make();
        ASSERT_TRUE(fd.valid());
        InRegion region;
        const RegionCheck got = region.adopt(std::move(fd), bound);
        EXPECT_STREQ(nameOf(got), nameOf(c.expected));
        EXPECT_EQ(region.held(), c.expected == RegionCheck::kOk);
    }
    // An ordinary file: not a memory file, or (on a memory file system) one that cannot be
    // sealed.
    const std::string path = dir.path() + "/file";
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(kPage)), 0);
    InRegion region;
    const RegionCheck got = region.adopt(std::move(file), bound);
    EXPECT_TRUE(got == RegionCheck::kNotMemory || got == RegionCheck::kNotSealed) << nameOf(got);
    // Huge pages can fault with SIGBUS when their pool runs dry: refused, where they exist.
    UniqueFd huge(::memfd_create("zvtest-huge", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
    if (huge.valid() && ::fcntl(huge.get(), F_ADD_SEALS, kRegionSeals) == 0) {
        InRegion region;
        EXPECT_STREQ(nameOf(region.adopt(std::move(huge), SIZE_MAX)), "kNotMemory");
    }
}

TEST(SharedRegionTest, AReplacementMustBeLargerAndReplacementsAreBounded) {
    InRegion region;
    ASSERT_EQ(region.adopt(memoryFile(kPage, kRegionSeals), SIZE_MAX), RegionCheck::kOk);
    EXPECT_STREQ(nameOf(region.adopt(memoryFile(kPage, kRegionSeals), SIZE_MAX)), "kNotLarger");
    EXPECT_STREQ(nameOf(region.adopt(memoryFile(kPage - 1, kRegionSeals), SIZE_MAX)), "kNotLarger");
    EXPECT_EQ(region.size(), kPage) << "a refused region leaves the one held";
    for (size_t i = 1; i <= binderhost::kMaxRegionReplacements; ++i) {
        ASSERT_EQ(region.adopt(memoryFile((i + 1) * kPage, kRegionSeals), SIZE_MAX),
                  RegionCheck::kOk)
                << "replacement " << i;
    }
    EXPECT_STREQ(nameOf(region.adopt(memoryFile(64 * kPage, kRegionSeals), SIZE_MAX)), "kTooMany");
    // Only the last one stays mapped.
    EXPECT_EQ(zvtest::mappingsOf("self"), 1);
    region.reset();
    EXPECT_EQ(zvtest::mappingsOf("self"), 0);
}

TEST(SharedRegionTest, OnlyRangesInsideTheRegionAreCopiedOut) {
    InRegion region;
    const size_t size = 2 * kPage;
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31);
    ASSERT_EQ(region.adopt(memoryFile(size, kRegionSeals, bytes), size), RegionCheck::kOk);
    struct Case {
        uint64_t where, length;
        bool inside;
    };
    const Case cases[] = {
            {0, size, true},        {0, 0, true},           {size, 0, true},
            {size - 1, 1, true},    {0, size + 1, false},   {size, 1, false},
            {size + 1, 0, false},   {1, UINT64_MAX, false}, {UINT64_MAX, 1, false},
            {UINT64_MAX, 0, false}, {kPage, kPage, true},   {kPage, kPage + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.where) + " + " + std::to_string(c.length));
        EXPECT_EQ(region.contains(c.where, c.length), c.inside);
    }
    std::vector<uint8_t> out(kPage);
    region.copyOut(kPage, kPage, out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + kPage));
}

TEST(SharedRegionTest, ASendersRegionIsSealedGrowsByDoublingAndStaysWithinItsBound) {
    Counters counters;
    Faults faults;
    SharedRegions regions(counters, faults);
    ASSERT_TRUE(regions.available());
    const size_t bound = 10 * kPage;
    OutRegion out;
    ASSERT_TRUE(regions.fit(&out, kPage + 1, bound, nullptr));
    EXPECT_EQ(out.size(), 2 * kPage) << "whole pages";
    const int first = out.pendingFd();
    ASSERT_GE(first, 0);
    // The peer can rely on its size: it cannot change, nor can the seals.
    const int seals = ::fcntl(first, F_GET_SEALS);
    EXPECT_EQ(seals & (kRegionSeals | F_SEAL_SEAL), kRegionSeals | F_SEAL_SEAL);
    EXPECT_NE(::ftruncate(first, static_cast<off_t>(kPage)), 0);
    EXPECT_NE(::ftruncate(first, static_cast<off_t>(4 * kPage)), 0);
    out.data()[out.size() - 1] = 0x5a;

    // A body that fits keeps the region, sent or not.
    out.sent();
    EXPECT_LT(out.pendingFd(), 0);
    ASSERT_TRUE(regions.fit(&out, 2 * kPage, bound, nullptr));
    EXPECT_EQ(out.size(), 2 * kPage);
    EXPECT_LT(out.pendingFd(), 0) << "nothing new to send";
    // A larger one replaces it with one at least twice as large, then the bound caps it.
    ASSERT_TRUE(regions.fit(&out, 2 * kPage + 1, bound, nullptr));
    EXPECT_EQ(out.size(), 4 * kPage);
    EXPECT_GE(out.pendingFd(), 0);
    ASSERT_TRUE(regions.fit(&out, 7 * kPage, bound, nullptr));
    EXPECT_EQ(out.size(), 8 * kPage);
    ASSERT_TRUE(regions.fit(&out, 9 * kPage, bound, nullptr));
    EXPECT_EQ(out.size(), bound);
    EXPECT_FALSE(regions.fit(&out, bound + 1, bound, nullptr));
    EXPECT_EQ(out.size(), bound) << "a refusal leaves the region as it was";
    EXPECT_EQ(counters.sharedRegionsMade.load(), 4u);
    EXPECT_EQ(counters.sharedMemoryFallbacks.load(), 1u);
    out.reset();
    EXPECT_EQ(zvtest::mappingsOf("self", "binderhost-frames"), 0);
}

TEST(SharedRegionTest, ARegionThatCannotBeMadeLeavesTheOldOneAndOnlyAMissingFeatureTurnsThemOff) {
    Counters counters;
    Faults faults;
    SharedRegions regions(counters, faults);
    OutRegion out;
    ASSERT_TRUE(regions.fit(&out, kPage, SIZE_MAX, nullptr));
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(error);
        faults.inject(Fault::kSharedRegion, error);
        EXPECT_FALSE(regions.fit(&out, 3 * kPage, SIZE_MAX, nullptr));
        EXPECT_EQ(out.size(), kPage);
        EXPECT_TRUE(regions.available()) << "a passing shortage";
    }
    EXPECT_EQ(counters.sharedMemoryFallbacks.load(), 3u);
    ASSERT_TRUE(regions.fit(&out, 3 * kPage, SIZE_MAX, nullptr));
    // No memory files on this system: none is tried again.
    faults.inject(Fault::kSharedRegion, ENOSYS);
    EXPECT_FALSE(regions.fit(&out, 8 * kPage, SIZE_MAX, nullptr));
    EXPECT_FALSE(regions.available());
    EXPECT_FALSE(regions.fit(&out, 8 * kPage, SIZE_MAX, nullptr));
    EXPECT_TRUE(regions.fit(&out, 3 * kPage, SIZE_MAX, nullptr)) << "the one it has still serves";
}

TEST(SharedRegionTest, BothDirectionsCountUnderTheBufferedBytesBoundAndGiveTheirShareBack) {
    Settings settings;
    // A bound of 12 pages (more than a request and a reply of one byte need): regions may hold 6.
    settings.setTransactionLimit(1);
    settings.setMaxBufferedBytes(12 * kPage);
    BufferBudget budget(settings);
    ASSERT_EQ(budget.bound() / BufferBudget::kRegionShare, 6 * kPage);
    Counters counters;
    Faults faults;
    SharedRegions regions(counters, faults);
    {
        BufferAccount account(budget);
        OutRegion out;
        ASSERT_TRUE(regions.fit(&out, 2 * kPage, SIZE_MAX, &account));
        EXPECT_EQ(budget.used(), 2 * kPage);
        EXPECT_EQ(account.held(), 2 * kPage);
        // Grown in place of the old one: only the difference is asked for.
        ASSERT_TRUE(regions.fit(&out, 4 * kPage, SIZE_MAX, &account));
        EXPECT_EQ(budget.used(), 4 * kPage);

        InRegion in;
        bool kept = false;
        ASSERT_EQ(in.adopt(memoryFile(2 * kPage, kRegionSeals), SIZE_MAX, &account, &kept),
                  RegionCheck::kOk);
        EXPECT_TRUE(kept);
        EXPECT_EQ(budget.regionBytes(), 6 * kPage);
        // At their share: a sender's larger region is not made, a peer's is mapped but not kept,
        // while frames still find the rest of the bound.
        EXPECT_FALSE(regions.fit(&out, 5 * kPage, SIZE_MAX, &account));
        EXPECT_EQ(out.size(), 4 * kPage);
        ASSERT_EQ(in.adopt(memoryFile(3 * kPage, kRegionSeals), SIZE_MAX, &account, &kept),
                  RegionCheck::kOk);
        EXPECT_FALSE(kept);
        EXPECT_TRUE(in.held());
        EXPECT_EQ(budget.used(), 4 * kPage) << "the region it replaced gave its share back";
        in.reset();
        EXPECT_EQ(budget.used(), 4 * kPage);
        EXPECT_TRUE(account.reserve(8 * kPage)) << "frames under way have the rest";
        EXPECT_EQ(budget.used(), budget.bound());

        // Below their share but with the bound taken by frames: a region waits for nothing and
        // ends no connection, it is simply not had.
        out.reset();
        EXPECT_EQ(budget.regionBytes(), 0u);
        ASSERT_EQ(budget.used(), 8 * kPage);
        EXPECT_FALSE(regions.fit(&out, 5 * kPage, SIZE_MAX, &account));
        EXPECT_EQ(budget.used(), 8 * kPage);
        EXPECT_EQ(budget.regionBytes(), 0u);
        ASSERT_TRUE(regions.fit(&out, 4 * kPage, SIZE_MAX, &account));
        EXPECT_EQ(budget.used(), budget.bound());
    }
    EXPECT_EQ(budget.used(), 0u) << "the account gave back what it held";
    EXPECT_EQ(budget.regionBytes(), 0u);
}

}  // namespace
}  // namespace transport_test
