// Trace sections. With no sink installed a section costs one relaxed load. Sinks: a
// TraceRecorder installed by a test, and the trace file named by BINDER_TRACE_FILE.
//
// The trace file is a JSON array of trace events (the JSON Trace Event Format), one a line:
//   [
//   {"ph":"M","name":"process_name","pid":P,"tid":P,"args":{"name":"zvcall"}},
//   {"ph":"M","name":"thread_name","pid":P,"tid":T,"args":{"name":"zvcall"}},
//   {"ph":"B","cat":"aidl","name":"AIDL::...::cppClient","pid":P,"tid":T,"ts":12.345},
//   {"ph":"E","cat":"aidl","pid":P,"tid":T,"ts":56.789}
//   ]
// Each event reaches the file with one write(2) as it happens, so a killed process leaves every
// event it traced; only the closing bracket, written when the process exits normally, is then
// missing (trace viewers accept that; `zvcall trace-merge` repairs it). A thread's name comes
// with its first event. Timestamps are CLOCK_MONOTONIC microseconds, one clock for every process
// of the machine, so the files of a client and its service line up.
#include <binder/Trace.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>  // program_invocation_short_name
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <utils/Unicode.h>

namespace android {
namespace binder {

namespace {

// The installed sinks, one bit each: the only thing a section looks at while tracing is off.
constexpr uint8_t kRecorderSink = 1;
constexpr uint8_t kFileSink = 2;
std::atomic<uint8_t> gSinks{0};

// Guards installing and uninstalling a recorder: gRecorder and the recorder bit of gSinks change
// together. A leaf lock, never held while tracing.
std::mutex gRecorderLock;
std::atomic<TraceRecorder*> gRecorder{nullptr};

constexpr const char* kTraceFileEnv = "BINDER_TRACE_FILE";

void appendJsonString(std::string* out, std::string_view text) {
    // A name that is not UTF-8 would make the whole file unreadable: repair it first.
    std::string repaired;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            repaired = utf16ToUtf8Lenient(utf8ToUtf16Lenient(text));
            text = repaired;
            break;
        }
    }
    out->push_back('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out->append(escaped);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

// The trace file of this process. Created at load when BINDER_TRACE_FILE is set, and never
// destroyed: threads may trace until the very end of the process.
class TraceFile {
  public:
    // Opens the file that BINDER_TRACE_FILE names ("%p" in it becomes the process id), or
    // reports on stderr, once, why it cannot, and returns null.
    static TraceFile* open() {
        const char* setting = std::getenv(kTraceFileEnv);
        if (!setting || !*setting) return nullptr;
        std::string path = setting;
        const std::string pid = std::to_string(::getpid());
        for (size_t at; (at = path.find("%p")) != std::string::npos;)
            path.replace(at, 2, pid);

        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            report(path, std::strerror(errno));
            return nullptr;
        }
        // Two processes writing one file would interleave two arrays into an unreadable one.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            report(path, errno == EWOULDBLOCK
                                 ? "another process is writing it, give each process its own "
                                   "file (%p in the name becomes the process id)"
                                 : std::strerror(errno));
            ::close(fd);
            return nullptr;
        }
        if (::ftruncate(fd, 0) != 0) {
            report(path, std::strerror(errno));
            ::close(fd);
            return nullptr;
        }
        auto* file = new TraceFile(fd, std::move(path));
        std::string header = "[\n";
        file->appendMetadata(&header, "process_name", ::getpid(), processName());
        if (!file->writeAll(header)) {
            delete file;
            return nullptr;
        }
        return file;
    }

    void section(bool begin, uint64_t tag, const char* name) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long tid = static_cast<long>(::syscall(SYS_gettid));
        thread_local bool named = false;

        std::string event;
        if (!named) {
            named = true;
            event.append(",\n");
            appendMetadata(&event, "thread_name", tid, threadName(tid));
        }
        event.append(",\n{\"ph\":\"");
        event.append(begin ? "B" : "E");
        event.append("\",\"cat\":");
        appendJsonString(&event, tag == ATRACE_TAG_AIDL ? "aidl" : "binder");
        if (begin) {
            event.append(",\"name\":");
            appendJsonString(&event, name);
        }
        char ids[96];
        std::snprintf(ids, sizeof(ids), ",\"pid\":%d,\"tid\":%ld,\"ts\":%lld.%03ld}",
                      static_cast<int>(mPid), tid,
                      static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000,
                      now.tv_nsec % 1000);
        event.append(ids);

        std::lock_guard<std::mutex> lock(mLock);
        if (mOpen) mOpen = writeAll(event);
    }

    // Ends the array; later sections are dropped.
    void close() {
        std::lock_guard<std::mutex> lock(mLock);
        if (mOpen) writeAll("\n]\n");
        mOpen = false;
    }

  private:
    // Made on the thread that loads the platform, normally the main thread.
    TraceFile(int fd, std::string path)
        : mFd(fd), mPath(std::move(path)), mPid(::getpid()), mInheritedThreadName(kernelName()) {}
    ~TraceFile() { ::close(mFd); }

    static void report(const std::string& path, const char* why) {
        std::fprintf(stderr, "binderhost: not tracing to %s (%s): %s\n", path.c_str(),
                     kTraceFileEnv, why);
    }

    // The program's name in full (the kernel's short name of a process is cut at 15 bytes,
    // which can make a service and its client look alike).
    static std::string processName() { return program_invocation_short_name; }

    // The main thread is "main"; another thread has its own name, or "thread" while it has only
    // the one it inherited.
    std::string threadName(long tid) const {
        if (tid == mPid) return "main";
        char name[64] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) name[0] = '\0';
        return name[0] && mInheritedThreadName != name ? name : "thread";
    }

    static std::string kernelName() {
        char name[64] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) name[0] = '\0';
        return name;
    }

    void appendMetadata(std::string* out, const char* what, long tid, const std::string& name) {
        char head[96];
        std::snprintf(head, sizeof(head), "{\"ph\":\"M\",\"name\":\"%s\",\"pid\":%d,\"tid\":%ld,",
                      what, static_cast<int>(mPid), tid);
        out->append(head);
        out->append("\"args\":{\"name\":");
        appendJsonString(out, name);
        out->append("}}");
    }

    // One write(2) for the whole text, so that a kill leaves whole events; a failure is reported
    // once and ends the file.
    bool writeAll(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(mFd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                report(mPath, n < 0 ? std::strerror(errno) : "nothing written");
                return false;
            }
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    const int mFd;
    const std::string mPath;
    const pid_t mPid;
    const std::string mInheritedThreadName;
    // Guards mOpen and keeps each event's bytes together and in order in the file. A leaf lock.
    std::mutex mLock;
    bool mOpen = true;
};

TraceFile* const gTraceFile = [] {
    TraceFile* file = TraceFile::open();
    if (!file) return file;
    gSinks.fetch_or(kFileSink, std::memory_order_relaxed);
    // A normal exit ends the array. A forked child does not write into its parent's file: it
    // could interleave with the parent's events, or end the array while the parent still writes
    // (and the lock of the file may have been held by a thread that the child does not have).
    std::atexit([] {
        if (gSinks.load(std::memory_order_relaxed) & kFileSink) gTraceFile->close();
    });
    pthread_atfork(nullptr, nullptr, [] {
        gSinks.fetch_and(static_cast<uint8_t>(~kFileSink), std::memory_order_relaxed);
    });
    return file;
}();

void traceSection(bool begin, uint64_t tag, const char* name, uint8_t sinks) {
    if (sinks & kRecorderSink) {
        if (TraceRecorder* recorder = gRecorder.load(std::memory_order_acquire)) {
            recorder->record(
                    {begin, tag, begin ? name : std::string(), std::this_thread::get_id()});
        }
    }
    if (sinks & kFileSink) gTraceFile->section(begin, tag, name);
}

}  // namespace

void atrace_begin(uint64_t tag, const char* name) {
    if (const uint8_t sinks = gSinks.load(std::memory_order_relaxed)) {
        traceSection(true, tag, name ? name : "", sinks);
    }
}

void atrace_end(uint64_t tag) {
    if (const uint8_t sinks = gSinks.load(std::memory_order_relaxed)) {
        traceSection(false, tag, "", sinks);
    }
}

TraceRecorder::TraceRecorder() {
    std::lock_guard<std::mutex> lock(gRecorderLock);
    gRecorder.store(this, std::memory_order_release);
    gSinks.fetch_or(kRecorderSink, std::memory_order_relaxed);
}

TraceRecorder::~TraceRecorder() {
    std::lock_guard<std::mutex> lock(gRecorderLock);
    if (gRecorder.load(std::memory_order_relaxed) != this) return;
    gSinks.fetch_and(static_cast<uint8_t>(~kRecorderSink), std::memory_order_relaxed);
    gRecorder.store(nullptr, std::memory_order_release);
}

void TraceRecorder::record(Event event) {
    std::lock_guard<std::mutex> lock(mLock);
    mEvents.push_back(std::move(event));
}

std::vector<TraceRecorder::Event> TraceRecorder::events() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mEvents;
}

std::vector<TraceRecorder::Event> TraceRecorder::eventsOn(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<Event> result;
    for (const Event& event : mEvents) {
        if (event.thread == thread) result.push_back(event);
    }
    return result;
}

void TraceRecorder::clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mEvents.clear();
}

}  // namespace binder
}  // namespace android
