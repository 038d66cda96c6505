// serveUntilSignal (<binder/HostTransport.h>): a service's main thread serves until SIGINT or
// SIGTERM, and the transport then stops cleanly.
//
// Nothing is done in the signal handler but one write() of the signal's number to a pipe (the
// self-pipe): whichever thread the system delivers a signal to, that is safe. A stopper thread,
// the only one that reads the pipe, stops the Transport when a number arrives, while the calling
// thread serves as a binder thread until that stop ends its serving. The stopper unblocks both
// signals for itself, so that they reach the process even when all its other threads block them.
//
// The pipe is made once per process and never closed: a handler may still be running on some
// thread after the call has put the old dispositions back, and must never write to a descriptor
// number that has been reused meanwhile. A forked child has its own pipe, made at its first call;
// until then a handler that it inherited from a parent that was serving acts as the disposition
// it replaced.
#include <binder/HostTransport.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Log.h"
#include "Transport.h"

namespace android {
namespace host {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};
constexpr size_t kSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);
// Written to the pipe by the serving thread itself: the serving ended without a signal.
constexpr unsigned char kServingEnded = 0;

// The pipe of the process gOwner; written by the handler (non-blocking: a full pipe means that a
// wake is pending already), read by the stopper.
std::atomic<int> gWakeWrite{-1};
std::atomic<int> gWakeRead{-1};
std::atomic<pid_t> gOwner{0};
// The dispositions that the handler replaced, for a child that inherited it.
struct sigaction gReplaced[kSignalCount];
// One call at a time.
std::atomic<bool> gServing{false};

size_t indexOf(int signal) {
    return signal == kStopSignals[0] ? 0 : 1;
}

void onStopSignal(int signal) {
    const int savedErrno = errno;
    if (::getpid() == gOwner.load(std::memory_order_acquire)) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t n = ::write(gWakeWrite.load(), &byte, 1);
    } else {
        // A child forked while its parent served: the signal does what it did before. It is
        // blocked while this handler runs, and is taken again as the handler returns.
        ::sigaction(signal, &gReplaced[indexOf(signal)], nullptr);
        ::raise(signal);
    }
    errno = savedErrno;
}

// This process's pipe, made at the first call (in a child: at its first call there).
status_t ensurePipe() {
    if (gOwner.load(std::memory_order_acquire) == ::getpid()) return OK;
    // Both ends non-blocking: the handler never waits for room, and the stopper waits in poll().
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        binderhost::logError(std::string("serveUntilSignal: pipe2: ") + std::strerror(error));
        return -error;
    }
    // A parent's pipe, inherited: no handler of this process writes to it (the owner is not this
    // process), so it can go.
    const int oldRead = gWakeRead.exchange(fds[0]);
    const int oldWrite = gWakeWrite.exchange(fds[1]);
    gOwner.store(::getpid(), std::memory_order_release);
    if (oldRead >= 0) ::close(oldRead);
    if (oldWrite >= 0) ::close(oldWrite);
    return OK;
}

// Reads what an earlier call left in the pipe (a second signal during its stop).
void drainPipe() {
    unsigned char bytes[64];
    while (::read(gWakeRead.load(), bytes, sizeof(bytes)) > 0) {
    }
}

// The next byte of the pipe: a signal's number, or kServingEnded. Waits in poll(), which a signal
// always interrupts (SA_RESTART or not), so that a handler that a runtime defers until the
// interrupted call returns (ThreadSanitizer's) still runs.
unsigned char nextWake() {
    const int fd = gWakeRead.load();
    for (;;) {
        unsigned char byte = kServingEnded;
        if (::read(fd, &byte, 1) == 1) return byte;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            const int error = errno;
            binderhost::logError(std::string("serveUntilSignal: poll: ") + std::strerror(error) +
                                 "; signals no longer stop the service");
            return kServingEnded;
        }
    }
}

void installHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals)
        sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kStopSignals[i], &action, &gReplaced[i]);
}

void restoreHandlers() {
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kStopSignals[i], &gReplaced[i], nullptr);
}

}  // namespace

status_t serveUntilSignal(int* signalNumber) {
    if (signalNumber) *signalNumber = 0;
    if (binderhost::ThreadPool::onPoolThread()) return INVALID_OPERATION;
    if (gServing.exchange(true)) return INVALID_OPERATION;
    if (const status_t st = ensurePipe(); st != OK) {
        gServing = false;
        return st;
    }
    drainPipe();
    binderhost::Transport& transport = binderhost::Transport::instance();
    // Counted before the stopper can stop anything: a stop that comes before this thread joins
    // the pool still ends its serving.
    const uint64_t stops = transport.pool().stopCount();
    std::atomic<int> caught{0};
    installHandlers();
    std::thread stopper;
    const binderhost::SysResult started =
            binderhost::startThread(&stopper, /*fail=*/false, [&transport, &caught] {
                sigset_t signals;
                sigemptyset(&signals);
                for (int signal : kStopSignals)
                    sigaddset(&signals, signal);
                ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
                const unsigned char wake = nextWake();
                if (wake == kServingEnded) return;
                caught = wake;
                transport.stop();
            });
    if (!started.ok()) {
        restoreHandlers();
        gServing = false;
        binderhost::logError("serveUntilSignal: " + started.message());
        return started.status();
    }
    transport.pool().join(stops);
    if (caught.load() == 0) {
        // The serving ended otherwise (shutdownTransport() on another thread, which stops the
        // transport itself): the stopper is told, unless a signal has just reached it.
        const unsigned char byte = kServingEnded;
        [[maybe_unused]] const ssize_t n = ::write(gWakeWrite.load(), &byte, 1);
    }
    stopper.join();
    restoreHandlers();
    if (signalNumber) *signalNumber = caught.load();
    // Neither a signal nor a stop: this thread could not serve (reported), and nor can the
    // transport, which is stopped so that its names go.
    const bool failed = caught.load() == 0 && transport.pool().stopCount() == stops;
    if (failed) transport.stop();
    gServing = false;
    return failed ? UNKNOWN_ERROR : OK;
}

}  // namespace host
}  // namespace android
