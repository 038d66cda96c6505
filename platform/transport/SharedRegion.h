// Shared regions: memory that a sender writes a frame's body into and its peer copies it out of,
// in place of the socket carrying the bytes (Frame.h says when a frame travels so).
//
// A region is a memory file (memfd) sealed against shrinking and growing, made by the side that
// writes into it and passed to its peer once, with the frame that first uses it; both map it for
// as long as their connection lives. Each end of a connection writes into a region of its own
// and reads from its peer's, so a connection has at most one region per direction.
//
// The reader trusts nothing of a region: before mapping one it checks that it is a memory file,
// sealed against shrinking (a region the sender could shrink would raise SIGBUS in the reader
// past its new end) and growing, and no larger than the reader's bound; every range a frame names
// is checked against the size fstat gave; and the body is copied out before anything reads it, so
// that a sender that rewrites the region meanwhile changes only bytes nobody looks at any more.
//
// This is the one file that calls memfd_create, ftruncate, mmap, munmap and the sealing fcntls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "BufferBudget.h"
#include "Syscall.h"
#include "UniqueFd.h"

namespace binderhost {

struct Counters;
class Faults;

// `bytes` rounded up to whole pages, the unit a region is made and mapped in.
size_t roundToPages(size_t bytes);

// A region replaced by a larger one at least doubles, so that this many replacements carry a
// connection from one page to the largest frame a 32-bit length allows; a peer that replaces
// its region more often than that is refused.
constexpr size_t kMaxRegionReplacements = 24;

// A region this end writes its frames into. Owned by one connection, used by its one sender at
// a time.
class OutRegion {
  public:
    OutRegion() = default;
    ~OutRegion() { reset(); }
    OutRegion(const OutRegion&) = delete;
    OutRegion& operator=(const OutRegion&) = delete;

    uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }
    // The region's descriptor while the peer has not been sent it yet; -1 once it has.
    int pendingFd() const { return mFd.get(); }
    // The frame that carried the descriptor went out: the peer has a copy, this one is closed
    // (the mapping stays).
    void sent() { mFd.reset(); }
    // Unmaps the region, and gives back what its account was charged.
    void reset();

  private:
    friend class SharedRegions;

    uint8_t* mData = nullptr;
    size_t mSize = 0;
    UniqueFd mFd;
    BufferAccount* mAccount = nullptr;  // charged mSize, when set
};

// Why a received region is refused.
enum class RegionCheck {
    kOk,
    kNotSealed,  // it can still shrink or grow (or its seals cannot be read)
    kNotMemory,  // not a memory file, or one this end cannot map for reading
    kBadSize,    // empty, or larger than the reader's bound
    kNotLarger,  // it replaces a region at least as large
    kTooMany,    // more replacements than kMaxRegionReplacements
    kCannotMap,  // this end could not map it (out of memory or address space)
};

// A peer's region, mapped for reading. Owned by one connection, read by its one reader at a time.
class InRegion {
  public:
    InRegion() = default;
    ~InRegion() { reset(); }
    InRegion(const InRegion&) = delete;
    InRegion& operator=(const InRegion&) = delete;

    // Checks the region `fd` (closed in any case) and maps it in place of the one held, which
    // it must be larger than, to at most `bound` bytes. With an account (a service connection's),
    // the region is kept only if the account has room for it under the buffered-bytes bound:
    // `*kept` (when given) says so; one not kept is still mapped, for the frame that brought it,
    // and must be let go (reset) once that frame is copied out. Without one every region is kept.
    RegionCheck adopt(UniqueFd fd, size_t bound, BufferAccount* account = nullptr,
                      bool* kept = nullptr);
    bool held() const { return mData != nullptr; }
    size_t size() const { return mSize; }
    // Whether [where, where + length) lies inside the region.
    bool contains(uint64_t where, uint64_t length) const {
        return where <= mSize && length <= mSize - where;
    }
    // Copies `length` bytes at `where` (checked with contains()) to `to`: the only read of the
    // region's bytes.
    void copyOut(uint64_t where, size_t length, uint8_t* to) const;
    // Unmaps the region (the count of replacements stays: it is the connection's).
    void reset();

  private:
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mReplacements = 0;
    BufferAccount* mAccount = nullptr;  // charged mSize, when set
};

// Makes the regions of one Transport. Knows whether this system can: once memfd_create or its
// seals turn out to be missing (an old kernel, a sandbox that forbids them), no more are tried
// and every frame goes by the socket.
class SharedRegions {
  public:
    SharedRegions(Counters& counters, Faults& faults) : mCounters(counters), mFaults(faults) {}
    SharedRegions(const SharedRegions&) = delete;
    SharedRegions& operator=(const SharedRegions&) = delete;

    bool available() const { return !mUnavailable.load(std::memory_order_relaxed); }
    // Tries again from the next region on: a transport that is stopped and used again looks at
    // what the system has afresh.
    void retry() { mUnavailable.store(false, std::memory_order_relaxed); }
    // Makes `region` hold at least `need` bytes: kept as it is when it does; otherwise replaced
    // by a new region at least twice its size (at most `bound`, and never less than `need`),
    // whose descriptor is then pending. With an account, the new size is reserved there first.
    // False, and the region as it was, when no region can be had now (out of descriptors or
    // memory, at the buffered-bytes bound, or none on this system): the frame goes by the socket.
    bool fit(OutRegion* region, size_t need, size_t bound, BufferAccount* account);

  private:
    SysResult make(size_t size, OutRegion* out);

    Counters& mCounters;
    Faults& mFaults;
    std::atomic<bool> mUnavailable{false};
};

}  // namespace binderhost
