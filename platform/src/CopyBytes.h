// The copy of large byte runs that parcels and the transport make: array items into and out of a
// parcel, frame bodies into and out of shared regions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace binderhost {

// The C library (glibc on x86) copies runs from about 2 KiB up to 512 KiB with one `rep movsb`,
// which on some processors runs at a fraction of its speed for some placements of source and
// destination: on the AMD EPYC virtual machines this project is measured on, a 256 KiB copy into
// a shared region took 142 µs against 10.7 µs, and a 64 KiB echo between two processes 78 µs
// against 32. Runs in that range are copied in pieces too short for `rep movsb`, which the library
// copies with its vector loop, as fast in every placement measured; outside it, a piece per call
// would cost more than it saves (at 4 MiB, 548 µs against 364).
constexpr size_t kCopyPiece = 2048;
constexpr size_t kPiecewiseCopyBelow = 512 * 1024;

// memcpy, for runs that do not overlap; an empty run may come with null pointers.
inline void copyBytes(void* to, const void* from, size_t n) {
    if (n == 0) return;
    if (n <= kCopyPiece || n >= kPiecewiseCopyBelow) {
        std::memcpy(to, from, n);
        return;
    }
    auto* out = static_cast<uint8_t*>(to);
    const auto* in = static_cast<const uint8_t*>(from);
    size_t done = 0;
    for (; n - done > kCopyPiece; done += kCopyPiece) {
        std::memcpy(out + done, in + done, kCopyPiece);
    }
    std::memcpy(out + done, in + done, n - done);
}

// Makes `out` hold the `count` items at `from` (which do not lie in it), copied as copyBytes
// does, without filling them with zeros first (the library fills large runs with `rep stosb`,
// which is as slow there: a 64 KiB echo took 57 µs against 36).
template <typename T>
void assignItems(std::vector<T>* out, const T* from, size_t count) {
    const size_t bytes = count * sizeof(T);
    if (bytes <= kCopyPiece) {
        out->assign(from, from + count);
        return;
    }
    out->clear();
    out->reserve(count);
    const size_t piece = bytes >= kPiecewiseCopyBelow ? count : kCopyPiece / sizeof(T);
    for (size_t done = 0; done < count; done += piece) {
        out->insert(out->end(), from + done, from + std::min(count, done + piece));
    }
}

}  // namespace binderhost
