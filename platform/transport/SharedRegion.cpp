// Memory files shared with a peer: made, sealed and mapped here, and checked before a peer's is
// mapped; see SharedRegion.h.
#include "SharedRegion.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "CopyBytes.h"
#include "Settings.h"

namespace binderhost {
namespace {

// The seals every region carries: its size cannot change (F_SEAL_SEAL: nor its seals).
constexpr int kRegionSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// Reserves `bytes` more in `account`, when there is one.
bool charge(BufferAccount* account, size_t bytes) {
    return !account || bytes == 0 || account->reserveRegion(bytes);
}

}  // namespace

size_t roundToPages(size_t bytes) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void OutRegion::reset() {
    if (mData) ::munmap(mData, mSize);
    if (mAccount) mAccount->releaseRegion(mSize);
    mData = nullptr;
    mSize = 0;
    mAccount = nullptr;
    mFd.reset();
}

bool SharedRegions::fit(OutRegion* region, size_t need, size_t bound, BufferAccount* account) {
    if (region->mData && region->mSize >= need) return true;
    if (!available() || need == 0 || need > bound) {
        bump(mCounters.sharedMemoryFallbacks);
        return false;
    }
    const size_t size =
            std::max(need, std::min(roundToPages(std::max(need, 2 * region->mSize)), bound));
    // The region it replaces gives its share back with it.
    const size_t held = region->mAccount == account ? region->mSize : 0;
    if (!charge(account, size - held)) {
        bump(mCounters.sharedMemoryFallbacks);
        return false;
    }
    OutRegion made;
    if (!make(size, &made).ok()) {
        if (account && size > held) account->releaseRegion(size - held);
        bump(mCounters.sharedMemoryFallbacks);
        return false;
    }
    region->mAccount = nullptr;  // its share now belongs to the new region
    region->reset();
    std::swap(region->mData, made.mData);
    std::swap(region->mSize, made.mSize);
    region->mFd = std::move(made.mFd);
    region->mAccount = account;
    bump(mCounters.sharedRegionsMade);
    return true;
}

SysResult SharedRegions::make(size_t size, OutRegion* out) {
    const int injected = mFaults.take(Fault::kSharedRegion);
    SysResult r =
            injected != 0 ? sysFailure("memfd_create", injected) : sysCall("memfd_create", [] {
                return ::memfd_create("binderhost-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            });
    if (!r.ok()) {
        // Not on this system (or not allowed here): it will not be tomorrow either.
        if (r.error == ENOSYS || r.error == EINVAL || r.error == EPERM) mUnavailable = true;
        return r;
    }
    UniqueFd fd(static_cast<int>(r.value));
    r = sysCall("ftruncate", [&] { return ::ftruncate(fd.get(), static_cast<off_t>(size)); });
    if (!r.ok()) return r;
    r = sysCall("fcntl",
                [&] { return ::fcntl(fd.get(), F_ADD_SEALS, kRegionSeals | F_SEAL_SEAL); });
    if (!r.ok()) {
        if (r.error == EINVAL || r.error == EPERM) mUnavailable = true;
        return r;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return sysFailure("mmap", errno);
    out->mData = static_cast<uint8_t*>(data);
    out->mSize = size;
    out->mFd = std::move(fd);
    return r;
}

RegionCheck InRegion::adopt(UniqueFd fd, size_t bound, BufferAccount* account, bool* kept) {
    if (kept) *kept = false;
    if (held() && mReplacements >= kMaxRegionReplacements) return RegionCheck::kTooMany;
    // The seals first: a size read before them could still shrink.
    const SysResult seals = sysCall("fcntl", [&] { return ::fcntl(fd.get(), F_GET_SEALS); });
    if (!seals.ok()) return RegionCheck::kNotMemory;
    if ((seals.value & kRegionSeals) != kRegionSeals) return RegionCheck::kNotSealed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return RegionCheck::kNotMemory;
    // Ordinary shared memory only: a fault in a huge-page file can raise SIGBUS when its pool
    // runs dry.
    struct statfs fs {};
    if (::fstatfs(fd.get(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) return RegionCheck::kNotMemory;
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > bound) return RegionCheck::kBadSize;
    const auto size = static_cast<size_t>(st.st_size);
    if (held() && size <= mSize) return RegionCheck::kNotLarger;
    const size_t charged = mAccount && mAccount == account ? mSize : 0;
    const bool keep = size <= charged || charge(account, size - charged);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        const int error = errno;
        if (keep && account && size > charged) account->releaseRegion(size - charged);
        // Not open for reading: the peer's doing. Anything else is this end's want of room.
        return error == EACCES || error == ENODEV ? RegionCheck::kNotMemory
                                                  : RegionCheck::kCannotMap;
    }
    const bool replacing = held();
    if (keep) mAccount = nullptr;  // its share, if any, passes to the new region
    reset();
    if (replacing) ++mReplacements;
    mData = static_cast<const uint8_t*>(data);
    mSize = size;
    mAccount = keep ? account : nullptr;
    if (kept) *kept = keep;
    return RegionCheck::kOk;
}

void InRegion::copyOut(uint64_t where, size_t length, uint8_t* to) const {
    copyBytes(to, mData + where, length);
}

void InRegion::reset() {
    if (mData) ::munmap(const_cast<uint8_t*>(mData), mSize);
    if (mAccount) mAccount->releaseRegion(mSize);
    mData = nullptr;
    mSize = 0;
    mAccount = nullptr;
}

}  // namespace binderhost
