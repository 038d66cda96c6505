// Writes trace events for the trace-file check (CheckTraceFile.cmake), run with
// BINDER_TRACE_FILE set:
//   trace_file_writer          on the main thread two nested sections (one name needing escapes,
//                              one not UTF-8), each given arguments, and a flow started in the
//                              outer one; on a thread named "tracer" the flow's end and a section;
//                              on a thread without a name of its own a section; exits 0
//   trace_file_writer killed   opens a section and is killed by SIGKILL inside it
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include <binder/Trace.h>
#include <utils/Errors.h>

#include "TraceEvents.h"

int main(int argc, char** argv) {
    using android::binder::atrace_begin;
    using android::binder::atrace_end;
    using android::binder::TraceArg;
    if (argc > 1 && std::strcmp(argv[1], "killed") == 0) {
        atrace_begin(ATRACE_TAG_AIDL, "cut short");
        raise(SIGKILL);
    }
    atrace_begin(ATRACE_TAG_AIDL, "outer \"quoted\" \\ name\t\x01");
    const uint64_t flow = android::binder::traceFlowOut();
    android::binder::traceSectionArgs({{"code", 9u},
                                       TraceArg::status("status", android::DEAD_OBJECT),
                                       {"method", "say \"hi\"\n"},
                                       {"offset", -1},
                                       {"big", UINT64_MAX}});
    atrace_begin(ATRACE_TAG_AIDL, "inner \xff");
    android::binder::traceSectionArgs({{"depth", 2}});
    atrace_end(ATRACE_TAG_AIDL);
    atrace_end(ATRACE_TAG_AIDL);
    std::thread([flow] {
        pthread_setname_np(pthread_self(), "tracer");
        android::binder::traceFlowIn(flow);
        atrace_begin(1, "on a thread");
        atrace_end(1);
    }).join();
    std::thread([] {
        atrace_begin(1, "unnamed");
        atrace_end(1);
    }).join();
    return 0;
}
