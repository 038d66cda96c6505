// Trace sections, their arguments and the flows between processes. With no sink installed each
// costs one relaxed load. Sinks: a TraceRecorder installed by a test, and the trace file named by
// BINDER_TRACE_FILE.
//
// The trace file is a JSON array of trace events (the JSON Trace Event Format), one a line:
//   [
//   {"ph":"M","name":"process_name","pid":P,"tid":P,"args":{"name":"zvcall"}},
//   {"ph":"M","name":"thread_name","pid":P,"tid":T,"args":{"name":"main"}},
//   {"ph":"B","cat":"aidl","name":"AIDL::...::cppClient","pid":P,"tid":T,"ts":12.345},
//   {"ph":"s","cat":"binder","name":"transaction","id":"0x1f2e00000001","pid":P,"tid":T,"ts":..},
//   {"ph":"E","cat":"aidl","pid":P,"tid":T,"ts":56.789,"args":{"code":9,"status":"OK"}}
//   ]
// A section's arguments are written with its end, which viewers merge into the section. A flow's
// start ("s") binds to the section it is written in, its end ("f", in the other process's file)
// to the next section that begins on its thread. Each event reaches the file with one write(2) as
// it happens, so a killed process leaves every event it traced; only the closing bracket, written
// when the process exits normally, is then missing (trace viewers accept that; `zvcall
// trace-merge` repairs it). A thread's name, as the thread itself set it, comes with its first
// event. Timestamps are CLOCK_MONOTONIC microseconds, one clock for every process of the machine,
// so the files of a client and its service line up.
#include <binder/Trace.h>

#include "TraceEvents.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>  // program_invocation_short_name
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <utils/Unicode.h>

namespace android {
namespace binder {

namespace {

using Phase = TraceRecorder::Event::Phase;

// The installed sinks, one bit each, and above them the number of threads with a section name
// catch armed: the only thing a section looks at while tracing is off and nothing is caught.
constexpr uint32_t kRecorderSink = 1;
constexpr uint32_t kFileSink = 2;
constexpr uint32_t kOutputSinks = kRecorderSink | kFileSink;
constexpr uint32_t kCatchUnit = 4;
std::atomic<uint32_t> gSinks{0};

// The calling thread's armed catch, or null.
thread_local SectionNameCatch* tNameCatch = nullptr;

void disarmNameCatch() {
    tNameCatch = nullptr;
    gSinks.fetch_sub(kCatchUnit, std::memory_order_relaxed);
}

// The first section begun while a catch is armed on this thread is caught, and disarms it.
void catchName(const char* name) {
    SectionNameCatch* target = tNameCatch;
    if (!target) return;
    disarmNameCatch();
    const size_t size = name ? std::min(std::strlen(name), SectionNameCatch::kMaxName - 1) : 0;
    std::memcpy(target->name, name ? name : "", size);
    target->name[size] = '\0';
    target->size = size;
    target->caught = true;
}

// Guards installing and uninstalling a recorder: gRecorder and the recorder bit of gSinks change
// together. A leaf lock, never held while tracing.
std::mutex gRecorderLock;
std::atomic<TraceRecorder*> gRecorder{nullptr};

constexpr const char* kTraceFileEnv = "BINDER_TRACE_FILE";

// Both ends of a flow carry the same category and name: viewers match flows by them and the id.
constexpr const char* kFlowCategory = "binder";
constexpr const char* kFlowName = "transaction";

// Sections nested deeper than this on one thread carry no arguments: bounds what a thread keeps
// when its begins outnumber its ends.
constexpr size_t kMaxSectionsWithArgs = 64;
// Arguments one section keeps: a few describe a call; the bound keeps one end event small.
constexpr size_t kMaxArgsPerSection = 16;
// Bytes kept of one text argument: an argument is a label, not a payload.
constexpr size_t kMaxArgTextBytes = 256;

// One argument of an open section, its value already rendered.
struct SectionArg {
    std::string name;
    std::string value;  // decimal digits, or the text
    bool quoted;        // written as a JSON string
};
using SectionArgs = std::vector<SectionArg>;

SectionArg render(const TraceArg& arg) {
    SectionArg out{arg.name() ? arg.name() : "", {}, true};
    switch (arg.kind()) {
        case TraceArg::Kind::kSigned:
            out.value = std::to_string(arg.signedValue());
            out.quoted = false;
            break;
        case TraceArg::Kind::kUnsigned:
            out.value = std::to_string(arg.unsignedValue());
            out.quoted = false;
            break;
        case TraceArg::Kind::kText:
            out.value = arg.text().substr(0, kMaxArgTextBytes);
            break;
        case TraceArg::Kind::kStatus:
            out.value = statusToString(static_cast<status_t>(arg.signedValue()));
            break;
    }
    return out;
}

// The sections open on the calling thread, innermost last, with the arguments each was given.
// Only sections begun and ended while a sink is installed are seen, so one that spans installing
// or removing a sink may lose its arguments.
class OpenSections {
  public:
    // Null once the thread's own are destroyed, as it exits (a destructor may still trace).
    static OpenSections* ofThisThread() {
        thread_local bool destroyed = false;  // trivially destructible: readable to the very end
        if (destroyed) return nullptr;
        thread_local OpenSections sections(&destroyed);
        return &sections;
    }
    ~OpenSections() { *mDestroyed = true; }
    OpenSections(const OpenSections&) = delete;
    OpenSections& operator=(const OpenSections&) = delete;

    void begin() {
        if (mDepth < kMaxSectionsWithArgs) {
            if (mDepth == mArgs.size()) {
                mArgs.emplace_back();
            } else {
                mArgs[mDepth].clear();
            }
        }
        ++mDepth;
    }

    // The arguments of the innermost section, which ends.
    SectionArgs end() {
        if (mDepth == 0) return {};
        --mDepth;
        return mDepth < kMaxSectionsWithArgs ? std::move(mArgs[mDepth]) : SectionArgs();
    }

    void add(std::initializer_list<TraceArg> args) {
        if (mDepth == 0 || mDepth > kMaxSectionsWithArgs) return;
        SectionArgs& section = mArgs[mDepth - 1];
        for (const TraceArg& arg : args) {
            SectionArg rendered = render(arg);
            auto same = std::find_if(section.begin(), section.end(),
                                     [&](const SectionArg& a) { return a.name == rendered.name; });
            if (same != section.end()) {
                *same = std::move(rendered);
            } else if (section.size() < kMaxArgsPerSection) {
                section.push_back(std::move(rendered));
            }
        }
    }

  private:
    explicit OpenSections(bool* destroyed) : mDestroyed(destroyed) {}

    bool* const mDestroyed;
    std::vector<SectionArgs> mArgs;  // one per open section, up to kMaxSectionsWithArgs
    size_t mDepth = 0;
};

// One event as the sinks are given it.
struct TraceEvent {
    Phase phase;
    uint64_t tag;
    const char* name;         // a begin's; null otherwise
    const SectionArgs* args;  // an end's; null otherwise
    uint64_t flowId;          // a flow's
};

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

const char* phaseLetter(Phase phase) {
    switch (phase) {
        case Phase::kBegin:
            return "B";
        case Phase::kEnd:
            return "E";
        case Phase::kFlowOut:
            return "s";
        case Phase::kFlowIn:
            return "f";
    }
    return "i";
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

        // Owner-only, as a trace names what the process called. Non-blocking, so that a FIFO
        // without a reader cannot hold up the loading of the platform; only a regular file is
        // then accepted.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) {
            report(path, std::strerror(errno));
            return nullptr;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            report(path, "not a regular file");
            ::close(fd);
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

    void write(const TraceEvent& e) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The thread's id, and whether its name has been written, are kept for its life; a forked
        // child, whose threads would carry the parent's, never writes to this file.
        thread_local long tid = 0;

        std::string event;
        if (tid == 0) {
            tid = static_cast<long>(::syscall(SYS_gettid));
            event.append(",\n");
            appendMetadata(&event, "thread_name", tid, threadName(tid));
        }
        const bool flow = e.phase == Phase::kFlowOut || e.phase == Phase::kFlowIn;
        event.append(",\n{\"ph\":\"");
        event.append(phaseLetter(e.phase));
        event.append("\",\"cat\":");
        appendJsonString(&event, flow                       ? kFlowCategory
                                 : e.tag == ATRACE_TAG_AIDL ? "aidl"
                                                            : "binder");
        if (e.phase == Phase::kBegin || flow) {
            event.append(",\"name\":");
            appendJsonString(&event, flow ? kFlowName : e.name);
        }
        char fields[128];
        if (flow) {
            // As a string: a reader of JSON numbers as doubles would round a 64-bit id.
            std::snprintf(fields, sizeof(fields), ",\"id\":\"0x%llx\"",
                          static_cast<unsigned long long>(e.flowId));
            event.append(fields);
        }
        std::snprintf(fields, sizeof(fields), ",\"pid\":%d,\"tid\":%ld,\"ts\":%lld.%03ld",
                      static_cast<int>(mPid), tid,
                      static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000,
                      now.tv_nsec % 1000);
        event.append(fields);
        if (e.args && !e.args->empty()) {
            event.append(",\"args\":{");
            for (const SectionArg& arg : *e.args) {
                if (&arg != &e.args->front()) event.push_back(',');
                appendJsonString(&event, arg.name);
                event.push_back(':');
                if (arg.quoted) {
                    appendJsonString(&event, arg.value);
                } else {
                    event.append(arg.value);
                }
            }
            event.push_back('}');
        }
        event.push_back('}');

        std::lock_guard<std::mutex> lock(mLock);
        if (mOpen) mOpen = writeAll(event);
    }

    // Ends the array; later events are dropped.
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

    // The main thread is "main"; another thread has the name it gave itself (binder threads
    // "binder:<pid>_<n>"), or "thread" while it has only the one it inherited.
    std::string threadName(long tid) const {
        if (tid == mPid) return "main";
        const std::string name = kernelName();
        return !name.empty() && name != mInheritedThreadName ? name : "thread";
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
    // Guards mOpen and keeps each event's bytes together, in order, in the file: the events of
    // one thread are written in the order they happened, and a write cut short is finished
    // before another event starts. A leaf lock, held across write(2): while a write stalls (a
    // file on a slow or hung file system), every thread that traces waits here. Writing outside
    // the lock would not spare them: the kernel serialises writes to one open file in the same
    // way, and a short write could then be split by another thread's event.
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
    pthread_atfork(nullptr, nullptr,
                   [] { gSinks.fetch_and(~kFileSink, std::memory_order_relaxed); });
    return file;
}();

// Flow ids: this process's id above a count of its flows, so ids differ across the processes of
// a machine as long as their ids are not reused within one trace.
std::atomic<uint32_t> gFlowCount{0};

void traceEvent(const TraceEvent& e, uint32_t sinks) {
    if (sinks & kRecorderSink) {
        if (TraceRecorder* recorder = gRecorder.load(std::memory_order_acquire)) {
            TraceRecorder::Event event{e.phase, e.tag, e.name ? e.name : "",
                                       std::this_thread::get_id()};
            if (e.args) {
                for (const SectionArg& arg : *e.args)
                    event.args.emplace(arg.name, arg.value);
            }
            event.flowId = e.flowId;
            recorder->record(std::move(event));
        }
    }
    if (sinks & kFileSink) gTraceFile->write(e);
}

}  // namespace

void atrace_begin(uint64_t tag, const char* name) {
    const uint32_t state = gSinks.load(std::memory_order_relaxed);
    if (state == 0) return;
    if (state >= kCatchUnit) catchName(name);
    if (const uint32_t sinks = state & kOutputSinks) {
        if (OpenSections* open = OpenSections::ofThisThread()) open->begin();
        traceEvent({Phase::kBegin, tag, name ? name : "", nullptr, 0}, sinks);
    }
}

void atrace_end(uint64_t tag) {
    if (const uint32_t sinks = gSinks.load(std::memory_order_relaxed) & kOutputSinks) {
        OpenSections* open = OpenSections::ofThisThread();
        const SectionArgs args = open ? open->end() : SectionArgs();
        traceEvent({Phase::kEnd, tag, nullptr, &args, 0}, sinks);
    }
}

void traceSectionArgs(std::initializer_list<TraceArg> args) {
    if (!(gSinks.load(std::memory_order_relaxed) & kOutputSinks)) return;
    if (OpenSections* open = OpenSections::ofThisThread()) open->add(args);
}

uint64_t traceFlowOut() {
    const uint32_t sinks = gSinks.load(std::memory_order_relaxed) & kOutputSinks;
    if (!sinks) return 0;
    const uint64_t id = static_cast<uint64_t>(static_cast<uint32_t>(::getpid())) << 32 |
                        gFlowCount.fetch_add(1, std::memory_order_relaxed);
    traceEvent({Phase::kFlowOut, 0, nullptr, nullptr, id}, sinks);
    return id;
}

void traceFlowIn(uint64_t id) {
    const uint32_t sinks = gSinks.load(std::memory_order_relaxed) & kOutputSinks;
    if (sinks && id != 0) traceEvent({Phase::kFlowIn, 0, nullptr, nullptr, id}, sinks);
}

void catchFirstSectionName(SectionNameCatch* target) {
    if (tNameCatch) disarmNameCatch();
    if (!target) return;
    target->caught = false;
    target->size = 0;
    tNameCatch = target;
    gSinks.fetch_add(kCatchUnit, std::memory_order_relaxed);
}

TraceRecorder::TraceRecorder() {
    std::lock_guard<std::mutex> lock(gRecorderLock);
    gRecorder.store(this, std::memory_order_release);
    gSinks.fetch_or(kRecorderSink, std::memory_order_relaxed);
}

TraceRecorder::~TraceRecorder() {
    std::lock_guard<std::mutex> lock(gRecorderLock);
    if (gRecorder.load(std::memory_order_relaxed) != this) return;
    gSinks.fetch_and(~kRecorderSink, std::memory_order_relaxed);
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
