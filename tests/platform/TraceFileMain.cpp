// Opens two nested trace sections and closes them, for the trace-file check: run with
// BINDER_TRACE_FILE set, the file must then hold one JSON trace event a line
// (CheckTraceFile.cmake).
#include <binder/Trace.h>

int main() {
    android::binder::atrace_begin(ATRACE_TAG_AIDL, "outer \"quoted\" \\ name");
    android::binder::atrace_begin(ATRACE_TAG_AIDL, "inner");
    android::binder::atrace_end(ATRACE_TAG_AIDL);
    android::binder::atrace_end(ATRACE_TAG_AIDL);
    return 0;
}
