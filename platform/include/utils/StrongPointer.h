// sp<T>: the strong, reference-counting pointer to a RefBase object.
//
// An sp holds one strong reference for as long as it points at an object; the object is deleted
// when its last strong reference goes. T must provide incStrong/incStrongRequireStrong/decStrong,
// which every RefBase does. The `const void* id` those take is the identity of the reference
// (the sp's own address), kept for reference-tracking tools.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace android {

template <typename T>
class wp;

// Called when an assignment finds its slot changed while it was releasing the old object: two
// threads assigned the same sp at once. Aborts the process with a message.
[[noreturn]] void sp_report_race();

template <typename T>
class sp {
  public:
    sp() noexcept : m_ptr(nullptr) {}
    sp(std::nullptr_t) noexcept : m_ptr(nullptr) {}  // NOLINT: implicit by design

    // Takes a new strong reference; the first one on a new object runs its onFirstRef().
    sp(T* other);  // NOLINT: implicit by design
    sp(const sp<T>& other);
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(const sp<U>& other);  // NOLINT
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(sp<U>&& other) noexcept;  // NOLINT

    ~sp();

    // Allocates a T and takes its first strong reference.
    template <typename... Args>
    static sp<T> make(Args&&... args);

    // A new strong reference to an object that a strong pointer already holds. Aborts when none
    // does: a raw pointer to an object that is not yet (or no longer) owned must not be adopted.
    static sp<T> fromExisting(T* other);

    sp& operator=(std::nullptr_t) noexcept;
    sp& operator=(T* other);
    sp& operator=(const sp<T>& other);
    sp& operator=(sp<T>&& other) noexcept;
    template <typename U>
    sp& operator=(const sp<U>& other);
    template <typename U>
    sp& operator=(sp<U>&& other) noexcept;

    void clear() { *this = nullptr; }

    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

  private:
    template <typename Y>
    friend class sp;
    template <typename Y>
    friend class wp;

    template <typename U>
    sp& takeOver(U*& ptr) noexcept;

    // Adopts a strong reference that the caller already took (wp::promote).
    void adopt(T* ptr) { m_ptr = ptr; }

    // Reads the slot afresh, so that a change made by another thread during release is seen.
    T* reload() const { return *const_cast<T* const volatile*>(&m_ptr); }

    T* m_ptr;
};

template <typename T>
sp<T>::sp(T* other) : m_ptr(other) {
    if (other) other->incStrong(this);
}

template <typename T>
sp<T>::sp(const sp<T>& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->incStrong(this);
}

template <typename T>
template <typename U, typename>
sp<T>::sp(const sp<U>& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->incStrong(this);
}

template <typename T>
template <typename U, typename>
sp<T>::sp(sp<U>&& other) noexcept : m_ptr(other.m_ptr) {
    other.m_ptr = nullptr;
}

template <typename T>
sp<T>::~sp() {
    if (m_ptr) m_ptr->decStrong(this);
}

template <typename T>
template <typename... Args>
sp<T> sp<T>::make(Args&&... args) {
    return sp<T>(new T(std::forward<Args>(args)...));
}

template <typename T>
sp<T> sp<T>::fromExisting(T* other) {
    sp<T> result;
    if (other) {
        other->incStrongRequireStrong(&result);
        result.m_ptr = other;
    }
    return result;
}

template <typename T>
sp<T>& sp<T>::operator=(std::nullptr_t) noexcept {
    T* none = nullptr;
    return takeOver(none);
}

template <typename T>
sp<T>& sp<T>::operator=(T* other) {
    T* old = reload();
    if (other) other->incStrong(this);
    if (old) old->decStrong(this);
    if (old != reload()) sp_report_race();
    m_ptr = other;
    return *this;
}

template <typename T>
sp<T>& sp<T>::operator=(const sp<T>& other) {
    return *this = other.m_ptr;
}

template <typename T>
sp<T>& sp<T>::operator=(sp<T>&& other) noexcept {
    return takeOver(other.m_ptr);
}

template <typename T>
template <typename U>
sp<T>& sp<T>::operator=(const sp<U>& other) {
    return *this = static_cast<T*>(other.m_ptr);
}

template <typename T>
template <typename U>
sp<T>& sp<T>::operator=(sp<U>&& other) noexcept {
    return takeOver(other.m_ptr);
}

// Releases the old object first, then takes over the reference that `ptr` carries without a new
// one and leaves `ptr` null. A slot that changed while the old object was released means another
// thread assigned it at the same time: that is reported.
template <typename T>
template <typename U>
sp<T>& sp<T>::takeOver(U*& ptr) noexcept {
    T* old = reload();
    if (old) old->decStrong(this);
    if (old != reload()) sp_report_race();
    m_ptr = ptr;
    ptr = nullptr;
    return *this;
}

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
    return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) {
    return a.get() != b.get();
}
template <typename T, typename U>
bool operator<(const sp<T>& a, const sp<U>& b) {
    return std::less<const void*>()(a.get(), b.get());
}
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) {
    return a.get() == b;
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const U* b) {
    return a.get() != b;
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
    return a.get() == nullptr;
}
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) {
    return a.get() != nullptr;
}
template <typename T>
bool operator==(std::nullptr_t, const sp<T>& a) {
    return a.get() == nullptr;
}
template <typename T>
bool operator!=(std::nullptr_t, const sp<T>& a) {
    return a.get() != nullptr;
}

}  // namespace android
