// UniqueFd: the sole owner of one file descriptor, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace binderhost {

// Keeps one descriptor, or -1 when empty; both moves empty the source through release(), so a
// single object is left to close it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    // The caller must close what this returns; the destructor then finds -1 and closes nothing.
    int release() { return std::exchange(mFd, -1); }
    // Pass a descriptor other than the held one: with 5 held, reset(5) stores 5 again, then closes
    // it.
    void reset(int fd = -1) {
        const int old = std::exchange(mFd, fd);
        if (old >= 0) ::close(old);
    }

  private:
    int mFd = -1;
};

}  // namespace binderhost
