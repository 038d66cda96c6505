// The copy of large runs: every byte lands once, in order, at the sizes where it changes how it
// copies (a piece, the last short piece, the bound above which it copies in one call).
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "CopyBytes.h"

namespace {

using binderhost::kCopyPiece;
using binderhost::kPiecewiseCopyBelow;

const size_t kSizes[] = {0,
                         1,
                         kCopyPiece - 1,
                         kCopyPiece,
                         kCopyPiece + 1,
                         3 * kCopyPiece + 7,
                         kPiecewiseCopyBelow - 1,
                         kPiecewiseCopyBelow,
                         kPiecewiseCopyBelow + 1};

template <typename T>
std::vector<T> pattern(size_t count) {
    std::vector<T> items(count);
    for (size_t i = 0; i < count; ++i)
        items[i] = static_cast<T>(i * 2654435761u + 17);
    return items;
}

TEST(CopyBytesTest, EveryByteLandsOnceAndNothingAroundIt) {
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> from = pattern<uint8_t>(size);
        // Odd placements on both sides, and a guard byte after the copy.
        std::vector<uint8_t> to(kPiecewiseCopyBelow + 8, 0xee);
        binderhost::copyBytes(to.data() + 3, from.data(), size);
        EXPECT_EQ(std::vector<uint8_t>(to.begin() + 3, to.begin() + 3 + size), from);
        EXPECT_EQ(to[0], 0xee);
        EXPECT_EQ(to[2], 0xee);
        EXPECT_EQ(to[size + 3], 0xee);
    }
}

template <typename T>
void checkAssign() {
    for (size_t bytes : kSizes) {
        const size_t count = bytes / sizeof(T);
        SCOPED_TRACE(count);
        const std::vector<T> from = pattern<T>(count);
        // Into an empty vector, a longer one and one that has the room.
        for (size_t before : {size_t{0}, count + 9, count / 2}) {
            std::vector<T> out(before, T{7});
            if (before == count / 2) out.reserve(count);
            binderhost::assignItems(&out, from.data(), count);
            EXPECT_EQ(out, from);
        }
    }
}

TEST(CopyBytesTest, AssignedItemsAreExactlyTheRunWhateverTheVectorHeld) {
    checkAssign<uint8_t>();
    checkAssign<int32_t>();
    checkAssign<int64_t>();
}

}  // namespace
