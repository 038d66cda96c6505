// Reference counting for RefBase objects.
//
// The counts live in a block of their own (weakref_impl) so that weak pointers can outlive the
// object. The strong count starts at kInitialStrong, a value no real count reaches, so that "never
// strongly held" can be told apart from "no longer held". The live object itself holds one weak
// reference on the block, dropped by its destructor however it dies; so the block is freed with
// the last weak pointer or with the object, whichever goes last.
#include <utils/RefBase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace android {

namespace {
constexpr int32_t kInitialStrong = 1 << 28;

[[noreturn]] void fatal(const char* message, const void* object) {
    std::fprintf(stderr, "RefBase: %s (object %p)\n", message, object);
    std::abort();
}
}  // namespace

class RefBase::weakref_impl : public RefBase::weakref_type {
  public:
    explicit weakref_impl(RefBase* base) : mBase(base) {}

    std::atomic<int32_t> mStrong{kInitialStrong};
    std::atomic<int32_t> mWeak{1};  // the object's own
    RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
    // An object deleted without ever being strongly held (on the stack, or by its creator) must
    // not be promoted by a weak pointer that outlives it.
    mRefs->mStrong.store(0, std::memory_order_relaxed);
    mRefs->decWeak(this);
}

void RefBase::incStrong(const void*) const {
    const int32_t previous = mRefs->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (previous != kInitialStrong) return;
    // First strong reference: drop the offset so the count reads 1, then announce it.
    mRefs->mStrong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
    const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::incStrongRequireStrong(const void*) const {
    const int32_t previous = mRefs->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (previous <= 0 || previous == kInitialStrong) {
        fatal("incStrongRequireStrong on an object that no strong pointer holds", this);
    }
}

void RefBase::decStrong(const void* id) const {
    // acq_rel rather than release plus an acquire fence on the last drop: the same ordering, and
    // ThreadSanitizer, which does not model standalone fences, sees it too.
    const int32_t previous = mRefs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
    if (previous <= 0 || previous == kInitialStrong) {
        fatal("decStrong on an object that no strong pointer holds", this);
    }
    if (previous == 1) {
        const_cast<RefBase*>(this)->onLastStrongRef(id);
        delete this;
    }
}

int32_t RefBase::getStrongCount() const {
    const int32_t count = mRefs->mStrong.load(std::memory_order_relaxed);
    return count == kInitialStrong ? 0 : count;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const {
    return mRefs;
}

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}
bool RefBase::onIncStrongAttempted(uint32_t, const void*) {
    return true;
}
void RefBase::onLastWeakRef(const void*) {}

RefBase* RefBase::weakref_type::refBase() const {
    return static_cast<const weakref_impl*>(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void*) {
    static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void*) {
    auto* impl = static_cast<weakref_impl*>(this);
    const int32_t previous = impl->mWeak.fetch_sub(1, std::memory_order_acq_rel);
    if (previous <= 0) fatal("decWeak without a weak reference", impl->mBase);
    if (previous != 1) return;
    // The object is gone (it held a weak reference until its destructor), and so is every weak
    // pointer: nothing can reach the block any more.
    delete impl;
}

bool RefBase::weakref_type::attemptIncStrong(const void*) {
    auto* impl = static_cast<weakref_impl*>(this);
    int32_t current = impl->mStrong.load(std::memory_order_relaxed);
    while (current > 0 && current != kInitialStrong) {
        if (impl->mStrong.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed);
}

void sp_report_race() {
    std::fprintf(stderr, "sp<>: assignment raced with another change of the same pointer\n");
    std::abort();
}

}  // namespace android
