// Writes trace sections for the trace-file check (CheckTraceFile.cmake), run with
// BINDER_TRACE_FILE set:
//   trace_file_writer          two nested sections on the main thread (one name needing escapes,
//                              one not UTF-8), then one on a thread named "tracer"; exits 0
//   trace_file_writer killed   opens a section and is killed by SIGKILL inside it
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include <binder/Trace.h>

int main(int argc, char** argv) {
    using android::binder::atrace_begin;
    using android::binder::atrace_end;
    if (argc > 1 && std::strcmp(argv[1], "killed") == 0) {
        atrace_begin(ATRACE_TAG_AIDL, "cut short");
        raise(SIGKILL);
    }
    atrace_begin(ATRACE_TAG_AIDL, "outer \"quoted\" \\ name\t\x01");
    atrace_begin(ATRACE_TAG_AIDL, "inner \xff");
    atrace_end(ATRACE_TAG_AIDL);
    atrace_end(ATRACE_TAG_AIDL);
    std::thread([] {
        pthread_setname_np(pthread_self(), "tracer");
        atrace_begin(1, "on a thread");
        atrace_end(1);
    }).join();
    return 0;
}
