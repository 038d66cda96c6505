// RefBase: the intrusive reference count shared by every binder object, and wp<T>, the weak
// pointer to one.
//
// Each object has one strong and one weak count, kept in a separate block so that weak pointers
// can outlive the object. A new object holds no reference. The first strong reference runs
// onFirstRef(); when the last strong reference goes, onLastStrongRef() runs and the object is
// deleted. The live object holds one weak reference on its count block itself, so the block is
// freed when both the object and its last weak pointer are gone, whichever goes last. All count
// changes are atomic: any thread may take or drop a reference at any time.
#pragma once

#include <cstdint>

#include <utils/StrongPointer.h>

namespace android {

class RefBase {
  public:
    // Takes a strong reference. `id` names the reference for tracking tools; it is not used
    // otherwise.
    void incStrong(const void* id) const;
    // Takes another strong reference to an object that is already strongly held. Aborts with a
    // message when the object has never been strongly held, or no longer is.
    void incStrongRequireStrong(const void* id) const;
    // Drops a strong reference; the last one deletes the object.
    void decStrong(const void* id) const;
    // The current number of strong references (0 before the first one).
    int32_t getStrongCount() const;

    class weakref_type {
      public:
        RefBase* refBase() const;
        void incWeak(const void* id);
        void decWeak(const void* id);
        // Takes a strong reference if the object is still strongly held; false once it is gone
        // (or when it was never strongly held).
        bool attemptIncStrong(const void* id);
        int32_t getWeakCount() const;

      protected:
        weakref_type() = default;
        ~weakref_type() = default;
    };

    // Takes a weak reference and returns the count block it lives in.
    weakref_type* createWeak(const void* id) const;
    weakref_type* getWeakRefs() const;

  protected:
    RefBase();
    virtual ~RefBase();

    // Runs once, when the first strong reference is taken.
    virtual void onFirstRef();
    // Runs when the last strong reference goes, just before the object is deleted.
    virtual void onLastStrongRef(const void* id);
    // Kept for source compatibility; never asked here: a weak pointer promotes an object only
    // while a strong pointer holds it.
    virtual bool onIncStrongAttempted(uint32_t flags, const void* id);
    // Runs when the last weak reference goes.
    virtual void onLastWeakRef(const void* id);

    enum { FIRST_INC_STRONG = 0x0001 };

  private:
    friend class weakref_type;
    class weakref_impl;

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    weakref_impl* const mRefs;
};

// A weak pointer: keeps the count block alive but not the object. promote() gives a strong
// pointer while the object lives and null afterwards.
template <typename T>
class wp {
  public:
    using weakref_type = RefBase::weakref_type;

    wp() noexcept : m_ptr(nullptr), m_refs(nullptr) {}
    wp(std::nullptr_t) noexcept : wp() {}  // NOLINT
    wp(T* other);                          // NOLINT
    wp(const sp<T>& other);                // NOLINT
    wp(const wp<T>& other);
    wp(wp<T>&& other) noexcept : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        other.m_ptr = nullptr;
        other.m_refs = nullptr;
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp(const sp<U>& other);  // NOLINT
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp(const wp<U>& other);  // NOLINT
    ~wp();

    wp& operator=(const wp<T>& other);
    wp& operator=(wp<T>&& other) noexcept;
    wp& operator=(const sp<T>& other);
    wp& operator=(std::nullptr_t);

    sp<T> promote() const;
    void clear() { *this = nullptr; }

    // The raw pointer, for identity only: it may point at a deleted object.
    T* unsafe_get() const { return m_ptr; }
    weakref_type* get_refs() const { return m_refs; }

    bool operator==(const wp<T>& o) const { return m_ptr == o.m_ptr; }
    bool operator!=(const wp<T>& o) const { return m_ptr != o.m_ptr; }
    bool operator<(const wp<T>& o) const { return std::less<T*>()(m_ptr, o.m_ptr); }
    bool operator==(const T* o) const { return m_ptr == o; }
    bool operator!=(const T* o) const { return m_ptr != o; }

  private:
    template <typename Y>
    friend class wp;

    void set(T* ptr) {
        m_ptr = ptr;
        m_refs = ptr ? ptr->createWeak(this) : nullptr;
    }

    T* m_ptr;
    weakref_type* m_refs;
};

template <typename T>
wp<T>::wp(T* other) {
    set(other);
}
template <typename T>
wp<T>::wp(const sp<T>& other) {
    set(other.get());
}
template <typename T>
wp<T>::wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_refs) m_refs->incWeak(this);
}
template <typename T>
template <typename U, typename>
wp<T>::wp(const sp<U>& other) {
    set(other.get());
}
template <typename T>
template <typename U, typename>
wp<T>::wp(const wp<U>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_refs) m_refs->incWeak(this);
}
template <typename T>
wp<T>::~wp() {
    if (m_refs) m_refs->decWeak(this);
}
template <typename T>
wp<T>& wp<T>::operator=(const wp<T>& other) {
    if (other.m_refs) other.m_refs->incWeak(this);
    if (m_refs) m_refs->decWeak(this);
    m_ptr = other.m_ptr;
    m_refs = other.m_refs;
    return *this;
}
template <typename T>
wp<T>& wp<T>::operator=(wp<T>&& other) noexcept {
    if (this != &other) {
        if (m_refs) m_refs->decWeak(this);
        m_ptr = other.m_ptr;
        m_refs = other.m_refs;
        other.m_ptr = nullptr;
        other.m_refs = nullptr;
    }
    return *this;
}
template <typename T>
wp<T>& wp<T>::operator=(const sp<T>& other) {
    weakref_type* old = m_refs;
    set(other.get());
    if (old) old->decWeak(this);
    return *this;
}
template <typename T>
wp<T>& wp<T>::operator=(std::nullptr_t) {
    if (m_refs) m_refs->decWeak(this);
    m_ptr = nullptr;
    m_refs = nullptr;
    return *this;
}
template <typename T>
sp<T> wp<T>::promote() const {
    sp<T> result;
    if (m_ptr && m_refs->attemptIncStrong(&result)) result.adopt(m_ptr);
    return result;
}

}  // namespace android
