// Vector: the small ordered container that services meet in the binder API (dump's arguments).
//
// A thin wrapper over std::vector with the member names services use: size, isEmpty, operator[],
// itemAt, add, push_back, clear and begin/end iteration. Indexing is not checked, as with
// std::vector's operator[].
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace android {

template <typename T>
class Vector {
  public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = typename std::vector<T>::iterator;

    Vector() = default;

    size_t size() const { return mItems.size(); }
    bool isEmpty() const { return mItems.empty(); }

    const T& operator[](size_t index) const { return mItems[index]; }
    const T& itemAt(size_t index) const { return mItems[index]; }

    // Appends `item`; returns its index.
    ssize_t add(const T& item) {
        mItems.push_back(item);
        return static_cast<ssize_t>(mItems.size() - 1);
    }
    void push_back(const T& item) { mItems.push_back(item); }
    void clear() { mItems.clear(); }

    const_iterator begin() const { return mItems.begin(); }
    const_iterator end() const { return mItems.end(); }
    iterator begin() { return mItems.begin(); }
    iterator end() { return mItems.end(); }

  private:
    std::vector<T> mItems;
};

}  // namespace android
