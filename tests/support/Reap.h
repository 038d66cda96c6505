// Waiting for a child process with a deadline: a child that hangs fails its test instead of
// stalling it until CTest's timeout.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zvtest {

// Reaps the child `pid` once it ends; one still running after `deadline` is killed first. Returns
// its wait status (WIFSIGNALED with SIGKILL when it was killed here), or -1 when it is not ours.
inline int reapWithin(pid_t pid, std::chrono::milliseconds deadline) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const bool ended = ::poll(&p, 1, static_cast<int>(deadline.count())) == 1;
        ::close(fd);
        if (!ended) ::kill(pid, SIGKILL);
    }
    // Without pidfds (kernels before 5.3) this waits as long as the child runs.
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid ? status : -1;
}

}  // namespace zvtest
