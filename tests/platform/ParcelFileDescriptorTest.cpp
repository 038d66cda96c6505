// File descriptors in a parcel: the bytes of a descriptor object, who owns the descriptor, the
// per-parcel limit, what becomes of objects when the data under them changes, and the receiving
// side's adoptFileDescriptors, whose every refusal closes what it was handed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>

#include "Descriptors.h"
#include "Hex.h"

namespace {

using ::android::BAD_TYPE;
using ::android::BAD_VALUE;
using ::android::FDS_NOT_ALLOWED;
using ::android::OK;
using ::android::Parcel;
using zvtest::canonicalHex;
using zvtest::isOpen;
using zvtest::makePipe;
using zvtest::openDescriptorCount;
using zvtest::toHex;
using zvtest::UniqueFd;

constexpr size_t kObject = Parcel::kFileDescriptorObjectSize;

// A descriptor of this process's own, to be handed to a parcel.
int openNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The 24 bytes of a descriptor object for `fd`, as hex.
std::string objectHex(int32_t fd, bool owned) {
    uint8_t bytes[kObject] = {};
    const uint32_t type = Parcel::kFileDescriptorObjectType;
    const uint64_t cookie = owned ? 1 : 0;
    std::memcpy(bytes, &type, 4);
    std::memcpy(bytes + 8, &fd, 4);
    std::memcpy(bytes + 16, &cookie, 8);
    return toHex(bytes, kObject);
}

TEST(ParcelFileDescriptor, WritesAnObjectAndReadsTheDescriptorBackFromTheTable) {
    const int borrowed = openNull();
    const int owned = openNull();
    const int original = openNull();
    ASSERT_GE(borrowed, 0);
    ASSERT_GE(owned, 0);
    ASSERT_GE(original, 0);
    int dup = -1;
    {
        Parcel p;
        ASSERT_EQ(p.writeInt32(7), OK);
        ASSERT_EQ(p.writeFileDescriptor(borrowed), OK);
        ASSERT_EQ(p.writeFileDescriptor(owned, true), OK);
        ASSERT_EQ(p.writeDupFileDescriptor(original), OK);
        ASSERT_EQ(p.writeInt32(8), OK);
        ASSERT_EQ(p.dataSize(), 8 + 3 * kObject);
        ASSERT_EQ(p.fileDescriptorCount(), 3u);
        dup = p.fileDescriptorObject(2).fd;
        EXPECT_NE(dup, original);
        EXPECT_EQ(::fcntl(dup, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

        // type 'f','d','*',0x85, flags 0, the number and 4 zero bytes, then the cookie: 1 when
        // the parcel owns the descriptor.
        EXPECT_EQ(Parcel::kFileDescriptorObjectType, 0x66642a85u);
        EXPECT_EQ(toHex(p),
                  canonicalHex("07000000" + objectHex(borrowed, false) + objectHex(owned, true) +
                               objectHex(dup, true) + "08000000"));
        const struct {
            uint32_t offset;
            int fd;
        } expected[] = {{4, borrowed}, {28, owned}, {52, dup}};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(p.fileDescriptorObject(i).offset, expected[i].offset);
            EXPECT_EQ(p.fileDescriptorObject(i).fd, expected[i].fd);
        }

        p.setDataPosition(0);
        EXPECT_EQ(p.readInt32(), 7);
        EXPECT_EQ(p.readFileDescriptor(), borrowed);
        EXPECT_EQ(p.readFileDescriptor(), owned);
        EXPECT_EQ(p.readFileDescriptor(), dup);
        EXPECT_EQ(p.readInt32(), 8);
        // Nothing at the cursor, or a position inside an object: no descriptor, cursor kept.
        EXPECT_EQ(p.readFileDescriptor(), BAD_TYPE);
        p.setDataPosition(8);
        EXPECT_EQ(p.readFileDescriptor(), BAD_TYPE);
        EXPECT_EQ(p.dataPosition(), 8u);
        // Reading does not hand the descriptor over: it reads the same again.
        p.setDataPosition(28);
        EXPECT_EQ(p.readFileDescriptor(), owned);
    }
    // The parcel closed what it owned, the dup with it, and left the borrowed and the original.
    EXPECT_TRUE(isOpen(borrowed));
    EXPECT_TRUE(isOpen(original));
    EXPECT_FALSE(isOpen(owned));
    EXPECT_FALSE(isOpen(dup));
    ::close(borrowed);
    ::close(original);
}

TEST(ParcelFileDescriptor, BytesAloneNeverMakeADescriptor) {
    const int fd = openNull();
    ASSERT_GE(fd, 0);
    Parcel source;
    ASSERT_EQ(source.writeFileDescriptor(fd, true), OK);

    Parcel copied;  // the same bytes, set as data
    ASSERT_EQ(copied.setData(source.data(), source.dataSize()), OK);
    Parcel written;  // the same bytes, written as raw bytes
    ASSERT_EQ(written.write(source.data(), source.dataSize()), OK);
    for (const Parcel* p : {&copied, &written}) {
        EXPECT_EQ(toHex(*p), canonicalHex(objectHex(fd, true)));
        EXPECT_FALSE(p->hasFileDescriptors());
        p->setDataPosition(0);
        EXPECT_EQ(p->readFileDescriptor(), BAD_TYPE);
    }
}

TEST(ParcelFileDescriptor, RefusesBadDescriptorsAndPositionsClosingWhatItWasGiven) {
    const int closed = openNull();
    ::close(closed);
    Parcel p;
    EXPECT_EQ(p.writeFileDescriptor(-1), BAD_VALUE);
    EXPECT_EQ(p.writeFileDescriptor(closed), BAD_VALUE);
    EXPECT_EQ(p.writeFileDescriptor(closed, true), BAD_VALUE);
    EXPECT_EQ(p.writeDupFileDescriptor(closed), BAD_VALUE);
    EXPECT_EQ(p.writeDupFileDescriptor(-1), BAD_VALUE);
    EXPECT_EQ(p.dataSize(), 0u);

    // A descriptor object starts 4-aligned; an owned descriptor is closed when refused.
    const int owned = openNull();
    p.setDataPosition(2);
    EXPECT_EQ(p.writeFileDescriptor(owned, true), BAD_VALUE);
    EXPECT_FALSE(isOpen(owned));
    EXPECT_FALSE(p.hasFileDescriptors());
}

TEST(ParcelFileDescriptor, HoldsAtMostTheLimitAndRefusesTheNextWithFdsNotAllowed) {
    const long before = openDescriptorCount();
    const int fd = openNull();
    ASSERT_GE(fd, 0);
    {
        Parcel p;
        for (size_t i = 0; i < Parcel::kMaxFileDescriptors; ++i) {
            ASSERT_EQ(p.writeDupFileDescriptor(fd), OK) << i;
        }
        const size_t size = p.dataSize();
        EXPECT_EQ(p.writeFileDescriptor(fd), FDS_NOT_ALLOWED);
        EXPECT_EQ(p.writeDupFileDescriptor(fd), FDS_NOT_ALLOWED);  // and its dup is closed
        const int refused = openNull();
        EXPECT_EQ(p.writeFileDescriptor(refused, true), FDS_NOT_ALLOWED);
        EXPECT_FALSE(isOpen(refused));
        EXPECT_EQ(p.dataSize(), size);
        EXPECT_EQ(p.fileDescriptorCount(), Parcel::kMaxFileDescriptors);

        // Writing over an object replaces it, so a full parcel still takes that.
        const int first = p.fileDescriptorObject(0).fd;
        p.setDataPosition(0);
        EXPECT_EQ(p.writeFileDescriptor(fd), OK);
        EXPECT_FALSE(isOpen(first));
        EXPECT_EQ(p.fileDescriptorCount(), Parcel::kMaxFileDescriptors);
    }
    ::close(fd);
    EXPECT_EQ(openDescriptorCount(), before);
}

// A parcel of [int32][owned object at 4][borrowed object at 28][int32 at 52], changed by one
// operation: which objects are left, and the owned descriptor closed exactly once either way.
TEST(ParcelFileDescriptor, ObjectsFollowTheDataWhenItIsOverwrittenTruncatedOrReplaced) {
    constexpr size_t kOwnedAt = 4;
    constexpr size_t kBorrowedAt = 28;
    constexpr size_t kSize = 56;
    const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    alignas(4) static const uint8_t referenced[64] = {};
    struct Case {
        const char* name;
        std::function<void(Parcel&)> change;
        bool ownedKept;
        bool borrowedKept;
    };
    const auto writeAt = [](size_t at) {
        return [at](Parcel& p) {
            p.setDataPosition(at);
            ASSERT_EQ(p.writeInt32(-1), OK);
        };
    };
    const std::vector<Case> cases = {
            {"nothing", [](Parcel&) {}, true, true},
            {"a write at the end", writeAt(kSize), true, true},
            {"a write just before the owned object", writeAt(0), true, true},
            {"a write over the owned object's type word", writeAt(kOwnedAt), false, true},
            {"a write over the owned object's last word", writeAt(kOwnedAt + 20), false, true},
            {"a write over the borrowed object's fd word", writeAt(kBorrowedAt + 8), true, false},
            {"raw bytes across both objects",
             [&](Parcel& p) {
                 p.setDataPosition(kBorrowedAt - 4);
                 ASSERT_EQ(p.write(other, sizeof(other)), OK);
             },
             false, false},
            {"setDataSize to the end of the borrowed object",
             [](Parcel& p) { ASSERT_EQ(p.setDataSize(kBorrowedAt + kObject), OK); }, true, true},
            {"setDataSize one byte into the borrowed object",
             [](Parcel& p) { ASSERT_EQ(p.setDataSize(kBorrowedAt + kObject - 1), OK); }, true,
             false},
            {"setDataSize(0)", [](Parcel& p) { ASSERT_EQ(p.setDataSize(0), OK); }, false, false},
            {"setDataSize larger", [](Parcel& p) { ASSERT_EQ(p.setDataSize(4096), OK); }, true,
             true},
            {"setDataCapacity (the data moves to the heap)",
             [](Parcel& p) { ASSERT_EQ(p.setDataCapacity(1 << 20), OK); }, true, true},
            {"setData of other bytes",
             [&](Parcel& p) { ASSERT_EQ(p.setData(other, sizeof(other)), OK); }, false, false},
            {"setData of its own bytes",
             [](Parcel& p) { ASSERT_EQ(p.setData(p.data(), p.dataSize()), OK); }, false, false},
            {"setDataReference",
             [&](Parcel& p) { ASSERT_EQ(p.setDataReference(referenced, sizeof(referenced)), OK); },
             false, false},
            {"resizeForReceive", [](Parcel& p) { ASSERT_NE(p.resizeForReceive(kSize), nullptr); },
             false, false},
            {"freeData", [](Parcel& p) { p.freeData(); }, false, false},
    };
    const long before = openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int owned = openNull();
        const int borrowed = openNull();
        ASSERT_GE(owned, 0);
        ASSERT_GE(borrowed, 0);
        {
            Parcel p;
            ASSERT_EQ(p.writeInt32(1), OK);
            ASSERT_EQ(p.writeFileDescriptor(owned, true), OK);
            ASSERT_EQ(p.writeFileDescriptor(borrowed), OK);
            ASSERT_EQ(p.writeInt32(2), OK);
            ASSERT_EQ(p.dataSize(), kSize);

            c.change(p);

            p.setDataPosition(kOwnedAt);
            EXPECT_EQ(p.readFileDescriptor(), c.ownedKept ? owned : BAD_TYPE);
            p.setDataPosition(kBorrowedAt);
            EXPECT_EQ(p.readFileDescriptor(), c.borrowedKept ? borrowed : BAD_TYPE);
            EXPECT_EQ(isOpen(owned), c.ownedKept);
            EXPECT_TRUE(isOpen(borrowed));
            if (!c.ownedKept) {
                // Its number taken again: a second close of it would now close this.
                ASSERT_EQ(::dup2(borrowed, owned), owned);
            }
        }
        // The parcel is gone: an owned object it kept is closed now; one it dropped was closed
        // once, so the number's new holder is still open.
        EXPECT_EQ(isOpen(owned), !c.ownedKept);
        EXPECT_TRUE(isOpen(borrowed));
        if (!c.ownedKept) ::close(owned);
        ::close(borrowed);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ParcelFileDescriptor, AdoptTakesTheReceivedDescriptorsAndLeavesTheBytesAsSent) {
    Parcel sent;
    ASSERT_EQ(sent.writeInt32(5), OK);
    ASSERT_EQ(sent.writeFileDescriptor(0), OK);
    ASSERT_EQ(sent.writeFileDescriptor(1), OK);
    const std::string bytes = toHex(sent);

    zvtest::Pipe pipe = makePipe();
    ASSERT_TRUE(pipe.read.valid());
    const uint32_t offsets[] = {4, 28};
    const int fds[] = {pipe.read.get(), pipe.write.get()};
    {
        Parcel received;
        ASSERT_EQ(received.setData(sent.data(), sent.dataSize()), OK);
        ASSERT_EQ(received.adoptFileDescriptors(offsets, fds, 2), OK);
        (void)pipe.read.release();  // the parcel owns both now
        (void)pipe.write.release();
        EXPECT_EQ(toHex(received), bytes);  // numbers stay 0 and 1
        EXPECT_EQ(received.readInt32(), 5);
        EXPECT_EQ(received.readFileDescriptor(), fds[0]);
        EXPECT_EQ(received.readFileDescriptor(), fds[1]);
    }
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_FALSE(isOpen(fds[1]));
}

// Every refusal: BAD_VALUE, no objects left (not even those adopted before), and every
// descriptor handed over closed, so that the process's count of open descriptors is where it was.
TEST(ParcelFileDescriptor, AdoptRefusesOffsetsThatAreNotObjectsAndClosesEverythingItWasHanded) {
    // Words: 0 at 0, the type word at 4 and at 8 (two overlapping candidates), an object from
    // 28, then zeros to 64 bytes.
    Parcel layout;
    ASSERT_EQ(layout.writeInt32(0), OK);
    ASSERT_EQ(layout.writeUint32(Parcel::kFileDescriptorObjectType), OK);
    ASSERT_EQ(layout.writeUint32(Parcel::kFileDescriptorObjectType), OK);
    ASSERT_EQ(layout.setDataSize(28), OK);
    layout.setDataPosition(28);
    ASSERT_EQ(layout.writeFileDescriptor(0), OK);
    ASSERT_EQ(layout.setDataSize(64), OK);
    const std::vector<uint8_t> data(layout.data(), layout.data() + layout.dataSize());

    constexpr int kNegative = -1;
    struct Case {
        const char* name;
        std::vector<uint32_t> offsets;
        int negativeAt = -1;       // that descriptor is -1 instead of an open one
        bool repeatFirst = false;  // the second descriptor is the first one again
    };
    std::vector<uint32_t> tooMany;
    for (size_t i = 0; i <= Parcel::kMaxFileDescriptors; ++i) {
        tooMany.push_back(4);
    }
    const std::vector<Case> cases = {
            {"an offset past the end", {64}},
            {"an object that runs past the end", {44}},
            {"an unaligned offset", {6}},
            {"no type word at the offset", {0}},
            {"descending offsets", {28, 4}},
            {"the same offset twice", {4, 4}},
            {"overlapping objects", {4, 8}},
            {"a good object, then one past the end", {28, 60}},
            {"a negative descriptor", {4, 28}, 1},
            {"the same descriptor twice", {4, 28}, -1, true},
            {"more than the limit", tooMany},
    };
    const long before = openDescriptorCount();
    ASSERT_GT(before, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> fds;
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            fds.push_back(static_cast<int>(i) == c.negativeAt ? kNegative
                          : c.repeatFirst && i == 1           ? fds[0]
                                                              : openNull());
        }
        Parcel p;
        ASSERT_EQ(p.setData(data.data(), data.size()), OK);
        const uint32_t good = 28;
        const int earlier = openNull();
        ASSERT_EQ(p.adoptFileDescriptors(&good, &earlier, 1), OK);

        EXPECT_EQ(p.adoptFileDescriptors(c.offsets.data(), fds.data(), fds.size()), BAD_VALUE);
        EXPECT_FALSE(p.hasFileDescriptors());
        p.setDataPosition(28);
        EXPECT_EQ(p.readFileDescriptor(), BAD_TYPE);
        EXPECT_FALSE(isOpen(earlier));
        for (int fd : fds) {
            if (fd >= 0) {
                EXPECT_FALSE(isOpen(fd)) << fd;
            }
        }
        EXPECT_EQ(std::vector<uint8_t>(p.data(), p.data() + p.dataSize()), data);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
