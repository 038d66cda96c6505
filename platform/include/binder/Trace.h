// Trace sections: named, nested intervals on the calling thread.
//
// Off by default: a section costs one relaxed atomic load, and allocates nothing, while no sink
// is installed. A test installs a TraceRecorder to see every begin and end. Setting
// BINDER_TRACE_FILE=<path> in the environment ("%p" in it becomes the process id) makes the
// process write its sections to that file from the moment the platform loads: a JSON array of
// trace events with the process's and threads' names, which trace viewers open as it is. Each
// event is written as it happens; the closing bracket comes at a normal exit, so a killed
// process leaves the array unclosed (viewers accept that; `zvcall trace-merge` repairs it). A
// file that cannot be written, or that another process is writing, is reported once on stderr
// and not traced to. A forked child does not write to its parent's file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define ATRACE_TAG_AIDL (1ULL << 24)

namespace android {
namespace binder {

void atrace_begin(uint64_t tag, const char* name);
void atrace_end(uint64_t tag);

// Sees every section begun and ended in the process while installed, in order, with the thread
// it ran on. Only one is installed at a time; installing replaces the previous one.
class TraceRecorder {
  public:
    struct Event {
        bool begin;  // false: end
        uint64_t tag;
        std::string name;  // empty for an end
        std::thread::id thread;
    };

    TraceRecorder();  // installs itself
    // Uninstalls itself; destroy it only once no other thread can be tracing.
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    // Everything recorded so far.
    std::vector<Event> events() const;
    // The events of one thread.
    std::vector<Event> eventsOn(std::thread::id thread) const;
    void clear();

    void record(Event event);

  private:
    mutable std::mutex mLock;
    std::vector<Event> mEvents;
};

}  // namespace binder
}  // namespace android
