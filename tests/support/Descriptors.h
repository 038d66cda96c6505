// File descriptors in tests: pipes owned by UniqueFd, whether a descriptor is open, how many this
// process has open (the leak check), and reading a pipe to its end, or a line of it, under a
// deadline.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "../../platform/transport/UniqueFd.h"

namespace zvtest {

using binderhost::UniqueFd;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A new pipe, both ends close-on-exec; both invalid when it cannot be made.
inline Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

// The descriptors this process has open; -1 when /proc/self/fd cannot be read.
inline long openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// Everything read from `fd` until end of file. Stops at `timeout` (then *complete is false), so
// that a writer that never closes fails the test instead of hanging it.
inline std::string readToEnd(int fd, bool* complete,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    *complete = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return text;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return text;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *complete = n == 0;
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

// The next line read from `fd`, its newline included; `buffered` keeps what was read past it for
// the next call. Empty at end of file, and at `timeout`, so that a program that stops talking
// fails the test instead of hanging it.
inline std::string readLine(int fd, std::string* buffered,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const size_t eol = buffered->find('\n'); eol != std::string::npos) {
            std::string line = buffered->substr(0, eol + 1);
            buffered->erase(0, eol + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::string();
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::string();
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file: a last line without its newline is still a line.
            std::string rest = std::move(*buffered);
            buffered->clear();
            return rest;
        }
        buffered->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace zvtest
