#include "Dump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <utils/String16.h>
#include <utils/Vector.h>

namespace zvcall {
namespace {

using ::android::OK;
using ::android::status_t;

// The most of a dump kept for --json: the result is one JSON string, and a service can write
// without end. What comes past it is read and dropped, so that the service is not held up.
constexpr size_t kMaxJsonDump = 16 * 1024 * 1024;

// A descriptor closed on every way out.
class Fd {
  public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }
    void reset() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

  private:
    int mFd;
};

// Where the dump's bytes go: stdout as they come, or the result.
class Sink {
  public:
    explicit Sink(bool collect) : mCollect(collect) {}
    void put(const char* bytes, size_t size) {
        if (mCollect) {
            const size_t keep = std::min(size, kMaxJsonDump - std::min(kMaxJsonDump, mText.size()));
            mText.append(bytes, keep);
            return;
        }
        while (size > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // stdout is gone: the rest is read and dropped
            bytes += n;
            size -= static_cast<size_t>(n);
        }
    }
    std::string& text() { return mText; }

  private:
    const bool mCollect;
    std::string mText;
};

// Reads up to `limit` bytes of `fd` into the sink; the bytes read, 0 at its end, -1 on failure.
ssize_t readInto(int fd, Sink* sink, size_t limit) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, std::min(limit, sizeof(buffer)));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) sink->put(buffer, static_cast<size_t>(n));
        return n;
    }
}

// Puts what comes on `fd` into the sink until `returned` is signalled, and then what `fd` holds
// at that moment: what was written before the call returned. Later writes are not waited for.
void readUntilReturned(int fd, int returned, Sink* sink) {
    bool open = true;  // the pipe has not ended
    for (;;) {
        pollfd ready[2] = {{returned, POLLIN, 0}, {open ? fd : -1, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready[0].revents) break;
        if (ready[1].revents && readInto(fd, sink, SIZE_MAX) <= 0) open = false;
    }
    int left = 0;
    if (!open || ::ioctl(fd, FIONREAD, &left) != 0) return;
    for (size_t want = static_cast<size_t>(std::max(left, 0)); want > 0;) {
        const ssize_t n = readInto(fd, sink, want);
        if (n <= 0) return;
        want -= static_cast<size_t>(n);
    }
}

}  // namespace

Outcome dumpService(const ::android::sp<::android::IBinder>& binder, const std::string& name,
                    const std::vector<std::string>& args, bool asJson) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return statusError(kExitTransaction, "transaction", -errno,
                           "dump " + name + ": no pipe for the dump: " + std::strerror(errno));
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    Fd returned(::eventfd(0, EFD_CLOEXEC));
    if (returned.get() < 0) {
        return statusError(kExitTransaction, "transaction", -errno,
                           "dump " + name + ": " + std::strerror(errno));
    }
    ::android::Vector<::android::String16> words;
    for (const std::string& a : args)
        words.add(::android::String16(a.c_str()));

    // The reading runs beside the call, so that a dump larger than the pipe holds goes through;
    // the call stays on this thread, where the command's call timeout bounds it.
    Sink sink(asJson);
    std::thread reader([&] { readUntilReturned(readEnd.get(), returned.get(), &sink); });
    const status_t st = binder->dump(writeEnd.get(), words);
    // Sent long since: the service holds its own copy for as long as it keeps it.
    writeEnd.reset();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(returned.get(), &one, sizeof(one));
    reader.join();
    // A service of another platform may not know the transaction: nothing to show, as for one
    // without a dump of its own.
    if (st != OK && st != ::android::UNKNOWN_TRANSACTION) {
        Outcome failed =
                statusError(kExitTransaction, "transaction", st, "dump " + name + " failed");
        if (asJson) failed.result = sink.text();
        return failed;
    }
    return asJson ? okOutcome(std::move(sink.text())) : okOutcome(json());
}

}  // namespace zvcall
