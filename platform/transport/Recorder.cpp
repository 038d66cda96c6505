// Recording of transactions to BINDER_RECORD_FILE, one JSON object a line:
//
//   {"time":"2026-01-02T03:04:05.678901Z","pid":1234,"direction":"sent",
//    "service":"vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/default","code":1,"flags":0,
//    "request":"00000080...","status":0,"statusName":"OK","reply":"00000000..."}
//
// "direction" is "sent" (a client's transaction) or "served" (a service's); "request" and
// "reply" are the parcels' bytes in lowercase hex, "reply" null for a one-way call; "status" is
// the transaction's status_t. The file is opened once, with O_APPEND, and each record is one
// write(), so records of the processes and threads that share a file never interleave.
#include "Recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace binderhost {
namespace {

// The process's recording state: decided once, at the first question, from the environment.
enum RecordState : int { kUndecided, kOff, kOn };
std::atomic<int> gState{kUndecided};
int gFd = -1;  // written once under gDecide, before gState becomes kOn
std::once_flag gDecide;
std::atomic<bool> gWriteFailureReported{false};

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

void writeRecord(const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(gFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!gWriteFailureReported.exchange(true, std::memory_order_relaxed)) {
                char reason[128];
                const char* text =
                        n < 0 ? strerror_r(errno, reason, sizeof reason) : "nothing written";
                std::fprintf(stderr, "binderhost: a transaction record could not be written (%s)\n",
                             text);
            }
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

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
