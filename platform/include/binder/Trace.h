// Trace sections: named, nested intervals on the calling thread.
//
// Off by default: a section costs one relaxed atomic load, and allocates nothing, while no sink
// is installed. A test installs a TraceRecorder to see every event. Setting
// BINDER_TRACE_FILE=<path> in the environment ("%p" in it becomes the process id) makes the
// process write its events to that file from the moment the platform loads: a JSON array of
// trace events with the process's and threads' names (a thread's as it set it itself), which
// trace viewers open as it is. The file is created readable by its owner only. Each event is
// written as it happens; the closing bracket comes at a normal exit, so a killed process leaves
// the array unclosed (viewers accept that; `zvcall trace-merge` repairs it). A file that cannot
// be written, is not a regular file, or that another process is writing, is reported once on
// stderr and not traced to. A forked child does not write to its parent's file.
//
// Inside the platform a section can also be given arguments, written with its end, and be linked
// by a flow to a section in another process, which a viewer draws as an arrow once the two
// processes' files are merged (for the calls the host transport carries; the platform's own
// calls for that are in its TraceEvents.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define ATRACE_TAG_AIDL (1ULL << 24)

namespace android {
namespace binder {

void atrace_begin(uint64_t tag, const char* name);
void atrace_end(uint64_t tag);

// Sees every trace event of the process while installed, in order, with the thread it ran on:
// sections' begins and ends, and the flows that link a section to one in another process. Only
// one is installed at a time; installing replaces the previous one.
class TraceRecorder {
  public:
    struct Event {
        enum class Phase { kBegin, kEnd, kFlowOut, kFlowIn };
        Phase phase;
        uint64_t tag;      // a section's; 0 for a flow
        std::string name;  // a begin's; empty otherwise
        std::thread::id thread;
        // An end's: the arguments its section was given, values as text (numbers in decimal,
        // statuses by name).
        std::map<std::string, std::string> args = {};
        uint64_t flowId = 0;  // a flow's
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
