// Recording of transactions to BINDER_RECORD_FILE, one JSON object a line:
//
//   {"time":"2026-01-02T03:04:05.678901Z","pid":1234,"direction":"sent",
//    "service":"vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/default","code":1,"flags":0,
//    "request":"00000080...","status":0,"statusName":"OK","reply":"00000000..."}
//
// "direction" is "sent" (a client's transaction) or "served" (a service's); "request" and
// "reply" are the parcels' bytes in lowercase hex, "reply" null for a one-way call; "status" is
// the transaction's status_t. The file is opened once, with O_APPEND. A record is written under
// the record lock (a mutex for this process's threads, a record lock on the file for the other
// processes that share it), so records never interleave even when one takes several writes;
// a record that cannot be written whole is cut off again (the file truncated back to where it
// started), so that the next record starts on a line of its own.
#include "Recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace binderhost {
namespace {

// The process's recording state: decided once, at the first question, from the environment.
enum RecordState : int { kUndecided, kOff, kOn };
std::atomic<int> gState{kUndecided};
int gFd = -1;  // written once under gDecide, before gState becomes kOn
std::once_flag gDecide;
std::atomic<bool> gWriteFailureReported{false};
std::atomic<size_t> gMaxWrite{kMaxRecordWrite};

// Serialises this process's records; a record lock on gFd serialises them with other processes'.
std::mutex gWriteLock;
// A record was cut and could neither be truncated away nor ended with a line feed: the next
// record starts with one. Guarded by gWriteLock.
bool gLineOpen = false;

void decide() {
    const char* path = std::getenv("BINDER_RECORD_FILE");
    if (path == nullptr || *path == '\0') {
        gState.store(kOff, std::memory_order_release);
        return;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        char reason[128];
        const char* text = strerror_r(errno, reason, sizeof reason);
        std::fprintf(stderr,
                     "binderhost: BINDER_RECORD_FILE %s cannot be opened (%s); not recording\n",
                     path, text);
        gState.store(kOff, std::memory_order_release);
        return;
    }
    gFd = fd;
    // A child forked while another thread writes a record must not inherit the held lock.
    if (const int err = ::pthread_atfork([] { gWriteLock.lock(); }, [] { gWriteLock.unlock(); },
                                         [] { gWriteLock.unlock(); });
        err != 0) {
        char reason[128];
        std::fprintf(stderr,
                     "binderhost: recording to %s, but a child forked while a record is being "
                     "written may hang when it records (pthread_atfork: %s)\n",
                     path, strerror_r(err, reason, sizeof reason));
    }
    gState.store(kOn, std::memory_order_release);
}

bool decideNow() {
    std::call_once(gDecide, decide);
    return gState.load(std::memory_order_acquire) == kOn;
}

void appendHex(std::string* out, const uint8_t* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t start = out->size();
    out->resize(start + 2 * size);
    char* p = &(*out)[start];
    for (size_t i = 0; i < size; ++i) {
        *p++ = kDigits[bytes[i] >> 4];
        *p++ = kDigits[bytes[i] & 0xf];
    }
}

// A JSON string; service names are plain ASCII, but nothing here relies on that.
void appendJsonString(std::string* out, const std::string& text) {
    out->push_back('"');
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out->append(escaped);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

void appendTime(std::string* out) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06ldZ", now.tv_nsec / 1000);
    out->push_back('"');
    out->append(text);
    out->push_back('"');
}

void reportWriteFailure(int error) {
    if (gWriteFailureReported.exchange(true, std::memory_order_relaxed)) return;
    char reason[128];
    const char* text = error != 0 ? strerror_r(error, reason, sizeof reason) : "nothing written";
    std::fprintf(stderr, "binderhost: a transaction record could not be written (%s)\n", text);
}

// How long a record waits for another process that holds the record file's lock (it writes one
// record, which takes microseconds): one that is stopped or stuck holding it keeps this process's
// calls waiting no longer than this. The record is then written without the lock, as one write,
// which the file appends whole.
constexpr auto kRecordLockWait = std::chrono::milliseconds(200);
constexpr auto kRecordLockRetry = std::chrono::microseconds(200);

// Holds a write lock on the whole record file for one record: a POSIX record lock, which
// belongs to the process, so that a forked child that shares the parent's descriptor is kept
// apart from it too. Without it (a file system without locks, or one held past kRecordLockWait)
// records are still whole within this process, as the mutex keeps them.
class FileLock {
  public:
    explicit FileLock(int fd) : mFd(fd) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        const auto until = std::chrono::steady_clock::now() + kRecordLockWait;
        while (::fcntl(mFd, F_SETLK, &whole) != 0) {
            if ((errno != EACCES && errno != EAGAIN && errno != EINTR) ||
                std::chrono::steady_clock::now() >= until) {
                mFd = -1;
                break;
            }
            std::this_thread::sleep_for(kRecordLockRetry);
        }
    }
    ~FileLock() {
        if (mFd < 0) return;
        struct flock whole {};
        whole.l_type = F_UNLCK;
        whole.l_whence = SEEK_SET;
        ::fcntl(mFd, F_SETLK, &whole);
    }
    bool held() const { return mFd >= 0; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int mFd;
};

// Writes all of `bytes`; false with errno's value in `error` (0: the file took nothing).
bool writeAll(const char* bytes, size_t size, int* error) {
    const size_t most = gMaxWrite.load(std::memory_order_relaxed);
    while (size > 0) {
        const ssize_t n = ::write(gFd, bytes, std::min(size, most));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : 0;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Appends one record under the record lock; false with errno's value in `error` when it could
// not be written whole (and then none of it stays in the file, if that can be helped).
bool appendRecord(const std::string& line, int* error) {
    std::lock_guard<std::mutex> lock(gWriteLock);
    const FileLock fileLock(gFd);
    // Appends go to the end, and no other writer moves it while the lock is held.
    const off_t start = ::lseek(gFd, 0, SEEK_END);
    if (gLineOpen) {
        if (!writeAll("\n", 1, error)) return false;
        gLineOpen = false;
    }
    if (writeAll(line.data(), line.size(), error)) return true;
    // Takes back what part of the record went out (only under the lock: without it, the end may
    // be another process's record); failing that, ends its line.
    if (fileLock.held() && start >= 0 && ::ftruncate(gFd, start) == 0) return false;
    int ignored = 0;
    gLineOpen = !writeAll("\n", 1, &ignored);
    return false;
}

void writeRecord(const std::string& line) {
    int error = 0;
    if (!appendRecord(line, &error)) reportWriteFailure(error);
}

}  // namespace

void setRecordWriteSizeForTesting(size_t bytes) {
    gMaxWrite.store(bytes > 0 ? std::min(bytes, kMaxRecordWrite) : kMaxRecordWrite,
                    std::memory_order_relaxed);
}

bool recordingEnabled() {
    const int state = gState.load(std::memory_order_relaxed);
    if (state == kOff) return false;
    if (state == kOn) return true;
    return decideNow();
}

void recordTransaction(const RecordedTransaction& t) {
    if (!decideNow()) return;
    std::string line;
    line.reserve(200 + 2 * (t.requestSize + t.replySize));
    line.append("{\"time\":");
    appendTime(&line);
    line.append(",\"pid\":").append(std::to_string(::getpid()));
    line.append(",\"direction\":\"")
            .append(t.direction == RecordDirection::kSent ? "sent" : "served")
            .append("\",\"service\":");
    appendJsonString(&line, t.serviceName ? *t.serviceName : std::string());
    line.append(",\"code\":").append(std::to_string(t.code));
    line.append(",\"flags\":").append(std::to_string(t.flags));
    line.append(",\"request\":\"");
    appendHex(&line, t.request, t.request ? t.requestSize : 0);
    line.append("\",\"status\":").append(std::to_string(t.replyStatus));
    line.append(",\"statusName\":");
    appendJsonString(&line, android::statusToString(t.replyStatus));
    if (t.reply) {
        line.append(",\"reply\":\"");
        appendHex(&line, t.reply, t.replySize);
        line.append("\"}\n");
    } else {
        line.append(",\"reply\":null}\n");
    }
    writeRecord(line);
}

}  // namespace binderhost
