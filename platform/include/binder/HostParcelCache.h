// Host-only view of where large parcels keep their memory between calls.
//
// A parcel's storage block of kParcelCacheMinBlock bytes or more is not handed back to the heap
// when the parcel lets go of it: it goes into a small cache of the thread that lets go of it
// (at most kParcelCacheBlocksPerThread blocks), and the next parcel on that thread that needs
// such a block takes it from there. A large call then reuses memory that is already mapped in
// place of fresh pages that the kernel must fault in and zero one by one. Blocks larger than
// kParcelCacheMaxBlock are never kept, the whole process keeps at most kParcelCacheMaxBytes, a
// block kept for kParcelCacheIdle without being taken again goes back to the heap at its thread's
// next use of the cache, and a thread's blocks go back when the thread exits.
//
// Nothing here is needed to use a parcel; a device build has none of it.
#pragma once

#include <chrono>
#include <cstddef>

namespace android {
namespace host {

// Smaller blocks come and go through the heap, which recycles them without the kernel.
constexpr size_t kParcelCacheMinBlock = 64 * 1024;
// The largest block kept: a transaction at the default limit (1 MiB) fits several times over.
constexpr size_t kParcelCacheMaxBlock = 4 * 1024 * 1024;
// Enough for a call's request and reply parcels.
constexpr size_t kParcelCacheBlocksPerThread = 2;
// Bounds the memory that idle threads can pin, whatever their number.
constexpr size_t kParcelCacheMaxBytes = 32 * 1024 * 1024;
// A block not taken again for this long is given back.
constexpr std::chrono::milliseconds kParcelCacheIdle{1000};

// What the caches of all threads of this process keep now.
struct ParcelCacheStats {
    size_t keptBytes = 0;
    size_t keptBlocks = 0;
};
ParcelCacheStats parcelCacheStats();

// ---- For tests ----
// Moves the caches' clock forward by `by`, so that blocks age without a wait.
void advanceParcelCacheClock(std::chrono::milliseconds by);

}  // namespace host
}  // namespace android
