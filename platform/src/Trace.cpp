// Trace sections. With no sink installed a section costs one relaxed load. Sinks: a
// TraceRecorder installed by a test, and the JSON trace-event file named by BINDER_TRACE_FILE.
#include <binder/Trace.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace android {
namespace binder {

namespace {

std::atomic<TraceRecorder*> gRecorder{nullptr};

// Appends one JSON trace event a line to the file named by BINDER_TRACE_FILE, opened at load.
class TraceFile {
  public:
    TraceFile() {
        const char* path = std::getenv("BINDER_TRACE_FILE");
        if (path && *path) mFile = std::fopen(path, "ae");
    }
    ~TraceFile() {
        if (mFile) std::fclose(mFile);
    }
    bool enabled() const { return mFile != nullptr; }

    void write(bool begin, const char* name) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        const long tid = static_cast<long>(::syscall(SYS_gettid));
        std::lock_guard<std::mutex> lock(mLock);
        if (begin) {
            std::string escaped;
            for (const char* c = name; *c; ++c) {
                if (*c == '"' || *c == '\\') escaped.push_back('\\');
                if (static_cast<unsigned char>(*c) >= 0x20) escaped.push_back(*c);
            }
            std::fprintf(mFile,
                         "{\"ph\":\"B\",\"name\":\"%s\",\"pid\":%d,\"tid\":%ld,\"ts\":%lld}\n",
                         escaped.c_str(), static_cast<int>(::getpid()), tid, us);
        } else {
            std::fprintf(mFile, "{\"ph\":\"E\",\"pid\":%d,\"tid\":%ld,\"ts\":%lld}\n",
                         static_cast<int>(::getpid()), tid, us);
        }
        std::fflush(mFile);
    }

  private:
    std::FILE* mFile = nullptr;
    std::mutex mLock;
};

TraceFile& traceFile() {
    static TraceFile file;
    return file;
}

const bool gFileEnabled = traceFile().enabled();

}  // namespace

void atrace_begin(uint64_t tag, const char* name) {
    if (!name) name = "";
    if (TraceRecorder* recorder = gRecorder.load(std::memory_order_acquire)) {
        recorder->record({true, tag, name, std::this_thread::get_id()});
    }
    if (gFileEnabled) traceFile().write(true, name);
}

void atrace_end(uint64_t tag) {
    if (TraceRecorder* recorder = gRecorder.load(std::memory_order_acquire)) {
        recorder->record({false, tag, std::string(), std::this_thread::get_id()});
    }
    if (gFileEnabled) traceFile().write(false, "");
}

TraceRecorder::TraceRecorder() {
    gRecorder.store(this, std::memory_order_release);
}

TraceRecorder::~TraceRecorder() {
    TraceRecorder* self = this;
    gRecorder.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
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
