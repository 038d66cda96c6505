// Calls through the host transport beside their floor.
//
// Every case runs twice over: through the library (a proxy of IZvChipSrvTovra calling the
// service in another process) and as the floor, a raw blocking stream socketpair ping-pong of the
// same byte counts (the frames' headers included) between the same two processes. Both are
// pinned the same way and registered alternately for several rounds, so that the machine's noise
// falls on both alike; the report (bench/report) pairs `<case>.library` with `<case>.floor`.
//
// Placements: `one-vcpu` puts client and service on one CPU, `two-vcpu` the client on one CPU and
// the service on another; every thread of each process is pinned (sched_setaffinity). The CPUs
// are the first two this process may use, or those named by BENCH_CPUS=a,b. With one CPU only,
// the two-vcpu cases are skipped. `unpinned` lets every thread of both processes run on any CPU
// this process was started with (only the `clients<N>` cases): where threads can spread, it shows
// whether throughput grows with them.
//
// Cases: `tovraTest` (time per call), `tovraMsgExchange.<size>` echoing a byte array of that size
// (time per call), `clients<N>` with N client threads calling tovraTest at once (calls/s; the
// floor is N raw pairs, each with its own serving thread). `tovraTest.<placement>.stats` is the
// cost of the service's per-method statistics: tovraTest with them on, beside the same calls
// with them off as its floor (the service's setting is put back afterwards).
//
// Counters, per call: `wakeups_client` and `wakeups_service` (voluntary plus involuntary context
// switches of the whole process across the measured loop); `syscalls_client` and
// `syscalls_service` (the floor counts its own sends and receives; the library's are the
// transport's own counts of its sends, receives and readiness waits); `faults_client` and
// `faults_service` (minor and major page faults of the whole process, getrusage). Threaded cases
// add `p50_us` and `p99_us`: each thread's own percentiles of its call latency, averaged over the
// threads.
//
// Besides Google Benchmark's flags: --rounds=N (default 3) sets how many times each pair is
// registered; --sizes=A,B,... (bytes) the byte arrays tovraMsgExchange echoes (default 0, 1 KiB,
// 64 KiB and 900 KiB); --shm-threshold=BYTES|never the size from which frames travel through
// shared memory, in both processes (host::setSharedMemoryThreshold; by default the library's).
// The crossover is measured with the same sizes at 0 (every frame in shared memory) and never.
// For a brief run: --rounds=1 --benchmark_min_time=0.01.
//
// --echo runs no benchmark: it times calls the way the peer harness times its systems and prints
// one line, `zvchipsrvtovra p50_us p99_us`, for an echo of PEERS_BYTES bytes (tovraMsgExchange
// with a byte array of that size, the service answering with the request's payload), or, when
// PEERS_BYTES is unset or 0, for the small call (tovraTest). Nothing is pinned: both processes
// keep the CPUs the program was started on (the harness's `taskset`).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

namespace {

using android::OK;
using android::Parcel;
using android::sp;
using android::String16;
using android::binder::Status;
using vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

constexpr const char* kName = "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/bench";
constexpr int32_t kTestResult = 22;
// Bytes a transport frame adds in front of its parcel; the floor sends the same totals.
constexpr size_t kFrameHeaderBytes = 24;
// Most client threads of a case; the floor has one raw pair for each.
constexpr int kMaxClients = 16;
// Largest raw message: a 1 MiB transaction with its header, and room to spare.
constexpr size_t kRawBufferSize = 2 * 1024 * 1024;

// Control commands from the benchmark process to the serving process.
constexpr char kPin = 'P';  // then an int32 CPU (kAnyCpu: unpin): pin every thread; answers kDone
constexpr char kCounts = 'C';  // answers a ServiceCounts
constexpr char kStats = 'S';   // then an int32, 1 or 0: statistics on or off; answers the old one
constexpr char kDone = 'k';
// A "CPU" that stands for every CPU the program was started with.
constexpr int32_t kAnyCpu = -1;

struct ServiceCounts {
    uint64_t rawSyscalls = 0;
    uint64_t transportSyscalls = 0;
    uint64_t pageFaults = 0;
};

class Chip : public BnZvChipSrvTovra {
  public:
    Status getTovraTestResult(int32_t* r) override { return *r = 0, Status::ok(); }
    Status tovraTest(int32_t* r) override { return *r = kTestResult, Status::ok(); }
    Status tovraTestAsyn(std::string* r) override { return *r = "started", Status::ok(); }
    Status sendBTStatus(bool, int32_t* r) override { return *r = 0, Status::ok(); }
    Status stopTovraTest(int32_t* r) override { return *r = 0, Status::ok(); }
    Status test(int32_t* r) override { return *r = 0, Status::ok(); }
    Status setCommReq(const MsgPayload&, int32_t* r) override { return *r = 0, Status::ok(); }
    Status getCommReq(int32_t, MsgPayload* p) override { return *p = MsgPayload(), Status::ok(); }
    Status tovraMsgExchange(const MsgPayload& in, MsgPayload* out) override {
        *out = in;
        return Status::ok();
    }
};

// System calls of this process's transport: its sends, receives and readiness waits.
uint64_t transportSyscalls() {
    const android::host::TransportStats s = android::host::transportStats();
    return s.sends + s.receives + s.readinessWaits;
}

// ---- raw ping-pong -------------------------------------------------------------------------

// A raw request starts with two words, its own length and the reply's, then filler up to its
// length; the reply is that many bytes.
std::vector<uint8_t> rawRequest(size_t requestBytes, size_t replyBytes) {
    std::vector<uint8_t> out(std::max<size_t>(requestBytes, 8));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 13 + 5);
    const uint32_t words[2] = {static_cast<uint32_t>(out.size()),
                               static_cast<uint32_t>(replyBytes)};
    std::memcpy(out.data(), words, sizeof(words));
    return out;
}

bool sendAll(int fd, const uint8_t* buf, size_t len, uint64_t* syscalls) {
    while (len > 0) {
        const ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
        ++*syscalls;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, uint8_t* buf, size_t len, uint64_t* syscalls) {
    while (len > 0) {
        const ssize_t n = ::recv(fd, buf, len, 0);
        ++*syscalls;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// System calls of the raw loops, on each side.
std::atomic<uint64_t> gRawClientSyscalls{0};
std::atomic<uint64_t> gRawServiceSyscalls{0};

// The serving end of one raw pair: reads a request whole, sends its reply, until the pair closes.
void rawServe(int fd) {
    std::vector<uint8_t> in(kRawBufferSize, 1), out(kRawBufferSize, 2);
    uint64_t syscalls = 0;
    for (;;) {
        size_t have = 0;
        uint32_t words[2] = {8, 0};
        while (have < words[0]) {
            const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
            ++syscalls;
            if (n <= 0) return;
            have += static_cast<size_t>(n);
            if (have >= sizeof(words)) std::memcpy(words, in.data(), sizeof(words));
            if (words[0] > in.size() || words[1] > out.size()) return;
        }
        if (!sendAll(fd, out.data(), words[1], &syscalls)) return;
        gRawServiceSyscalls.fetch_add(syscalls, std::memory_order_relaxed);
        syscalls = 0;
    }
}

// ---- placement and counts ------------------------------------------------------------------

// The CPUs the program was started with (kAnyCpu).
cpu_set_t gStartCpus;

bool pinThread(pid_t tid, int cpu) {
    cpu_set_t set;
    if (cpu == kAnyCpu) {
        set = gStartCpus;
    } else {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
    }
    return ::sched_setaffinity(tid, sizeof(set), &set) == 0;
}

std::vector<pid_t> threadsOf(const std::string& pid) {
    std::vector<pid_t> tids;
    if (DIR* d = ::opendir(("/proc/" + pid + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
        }
        ::closedir(d);
    }
    return tids;
}

// Pins every thread of this process; threads started later inherit their starter's CPU.
void pinProcess(int cpu) {
    for (pid_t tid : threadsOf("self"))
        pinThread(tid, cpu);
}

// Context switches of every live thread of a process, from /proc.
uint64_t contextSwitches(pid_t pid) {
    uint64_t total = 0;
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    for (pid_t tid : threadsOf(std::to_string(pid))) {
        std::ifstream status(base + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
    }
    return total;
}

uint64_t ownContextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// Minor and major page faults of every thread of this process, ended ones included.
uint64_t ownPageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_minflt + usage.ru_majflt);
}

// ---- the two processes ---------------------------------------------------------------------

int gControl = -1;
pid_t gService = -1;
int gRawFds[kMaxClients];
std::vector<int> gCpus;
sp<IZvChipSrvTovra> gChip;

bool readExactly(int fd, void* buf, size_t len) {
    uint64_t ignored = 0;
    return receiveAll(fd, static_cast<uint8_t*>(buf), len, &ignored);
}

bool writeExactly(int fd, const void* buf, size_t len) {
    uint64_t ignored = 0;
    return sendAll(fd, static_cast<const uint8_t*>(buf), len, &ignored);
}

// The serving process: registers the service, serves the raw pairs, and answers the control
// socket until it closes. Never returns.
[[noreturn]] void serviceMain(const std::string& dir, int control, const std::vector<int>& rawFds) {
    android::host::setServiceDirectory(dir);
    android::ProcessState::self()->startThreadPool();
    const bool ok =
            android::defaultServiceManager()->addService(String16(kName), sp<Chip>::make()) == OK;
    std::vector<std::thread> raw;
    for (int fd : rawFds)
        raw.emplace_back(rawServe, fd);
    const char ready = ok ? 'R' : 'F';
    writeExactly(control, &ready, 1);
    char command;
    while (ok && readExactly(control, &command, 1)) {
        if (command == kPin) {
            int32_t cpu = 0;
            if (!readExactly(control, &cpu, sizeof(cpu))) break;
            pinProcess(cpu);
            writeExactly(control, &kDone, 1);
        } else if (command == kStats) {
            int32_t on = 0;
            if (!readExactly(control, &on, sizeof(on))) break;
            const int32_t was = android::host::methodStatsEnabled() ? 1 : 0;
            android::host::setMethodStatsEnabled(on != 0);
            writeExactly(control, &was, sizeof(was));
        } else if (command == kCounts) {
            ServiceCounts counts;
            counts.rawSyscalls = gRawServiceSyscalls.load();
            counts.transportSyscalls = transportSyscalls();
            counts.pageFaults = ownPageFaults();
            writeExactly(control, &counts, sizeof(counts));
        }
    }
    for (int fd : rawFds)
        ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : raw)
        t.join();
    android::host::shutdownTransport();
    ::_exit(0);
}

// Turns the service's statistics on or off; false when it did not answer. `was` receives the
// setting it had.
bool setServiceStats(bool on, bool* was) {
    const int32_t value = on ? 1 : 0;
    int32_t old = 0;
    if (!writeExactly(gControl, &kStats, 1) || !writeExactly(gControl, &value, sizeof(value)) ||
        !readExactly(gControl, &old, sizeof(old))) {
        return false;
    }
    *was = old != 0;
    return true;
}

ServiceCounts serviceCounts() {
    ServiceCounts counts;
    if (!writeExactly(gControl, &kCounts, 1) || !readExactly(gControl, &counts, sizeof(counts))) {
        return ServiceCounts();
    }
    return counts;
}

enum class Placement { kOneCpu, kTwoCpus, kUnpinned };

const char* placementName(Placement p) {
    switch (p) {
        case Placement::kOneCpu:
            return "one-vcpu";
        case Placement::kTwoCpus:
            return "two-vcpu";
        case Placement::kUnpinned:
            break;
    }
    return "unpinned";
}

// Where this process's threads run in `p`: the first CPU, or any.
int clientCpu(Placement p) {
    return p == Placement::kUnpinned ? kAnyCpu : gCpus[0];
}

// Pins this process to the first CPU and the service to the first or the second, or lets both
// run anywhere.
bool place(Placement p) {
    if (p == Placement::kTwoCpus && gCpus.size() < 2) return false;
    pinProcess(clientCpu(p));
    int32_t cpu = kAnyCpu;
    if (p != Placement::kUnpinned) cpu = gCpus[p == Placement::kOneCpu ? 0 : 1];
    char answer = 0;
    return writeExactly(gControl, &kPin, 1) && writeExactly(gControl, &cpu, sizeof(cpu)) &&
           readExactly(gControl, &answer, 1) && answer == kDone;
}

// What both processes did across one measured loop; thread 0 takes it, before and after.
class Counts {
  public:
    void start(uint64_t clientSyscalls) {
        mService = serviceCounts();
        mServiceSwitches = contextSwitches(gService);
        mClientSwitches = ownContextSwitches();
        mClientFaults = ownPageFaults();
        mClientSyscalls = clientSyscalls;
    }
    // `floor`: the syscalls counted are the raw loop's; else the transport's.
    void finish(benchmark::State& state, uint64_t clientSyscalls, bool floor, int threads) {
        const uint64_t clientSwitches = ownContextSwitches();
        const uint64_t clientFaults = ownPageFaults();
        const uint64_t serviceSwitches = contextSwitches(gService);
        const ServiceCounts service = serviceCounts();
        const double calls = static_cast<double>(state.iterations()) * threads;
        if (calls == 0) return;
        state.counters["wakeups_client"] = (clientSwitches - mClientSwitches) / calls;
        state.counters["wakeups_service"] = (serviceSwitches - mServiceSwitches) / calls;
        const uint64_t serviceSyscalls =
                floor ? service.rawSyscalls - mService.rawSyscalls
                      : service.transportSyscalls - mService.transportSyscalls;
        state.counters["syscalls_client"] = (clientSyscalls - mClientSyscalls) / calls;
        state.counters["syscalls_service"] = serviceSyscalls / calls;
        state.counters["faults_client"] = (clientFaults - mClientFaults) / calls;
        state.counters["faults_service"] = (service.pageFaults - mService.pageFaults) / calls;
    }

  private:
    ServiceCounts mService;
    uint64_t mServiceSwitches = 0, mClientSwitches = 0, mClientFaults = 0, mClientSyscalls = 0;
};

// ---- cases ---------------------------------------------------------------------------------

// One call's bytes: what the library's frames carry for it, and a check of its result.
struct Exchange {
    size_t requestBytes = 0;
    size_t replyBytes = 0;
};

MsgPayload payloadOf(size_t bytes) {
    MsgPayload p;
    p.intValue1 = 7;
    p.byteArray.resize(bytes);
    for (size_t i = 0; i < bytes; ++i)
        p.byteArray[i] = static_cast<uint8_t>(i * 7 + 1);
    return p;
}

// The frames of a tovraTest call: the interface token out, a status and an int32 back.
Exchange tovraTestBytes() {
    Parcel request, reply;
    request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    reply.writeNoException();
    reply.writeInt32(kTestResult);
    return {kFrameHeaderBytes + request.dataSize(), kFrameHeaderBytes + reply.dataSize()};
}

Exchange exchangeBytes(const MsgPayload& payload) {
    Parcel request, reply;
    request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    request.writeParcelable(payload);
    reply.writeNoException();
    reply.writeParcelable(payload);
    return {kFrameHeaderBytes + request.dataSize(), kFrameHeaderBytes + reply.dataSize()};
}

// Runs `call` (true when it answered as it should) as the measured loop of one benchmark
// thread, after placing the processes; with `latencies`, each call's time is kept too.
template <typename Call>
void measure(benchmark::State& state, Placement placement, bool floor, bool latencies,
             Call&& call) {
    auto clientSyscalls = [floor] {
        return floor ? gRawClientSyscalls.load(std::memory_order_relaxed) : transportSyscalls();
    };
    const bool first = state.thread_index() == 0;
    Counts counts;
    if (first) {
        if (!place(placement)) {
            state.SkipWithError(gCpus.size() < 2 ? "needs two CPUs" : "cannot pin the processes");
        }
        counts.start(clientSyscalls());
    }
    pinThread(0, clientCpu(placement));
    std::vector<double> times;
    if (latencies) times.reserve(1 << 16);
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (!call()) {
            state.SkipWithError(floor ? "raw ping-pong failed" : "call failed");
            break;
        }
        if (latencies) {
            times.push_back(std::chrono::duration<double, std::micro>(
                                    std::chrono::steady_clock::now() - begin)
                                    .count());
        }
    }
    if (first) {
        counts.finish(state, clientSyscalls(), floor, state.threads());
    }
    if (latencies && !times.empty()) {
        state.SetItemsProcessed(state.iterations());
        auto at = [&](double q) {
            const size_t i = std::min(times.size() - 1, static_cast<size_t>(q * times.size()));
            std::nth_element(times.begin(), times.begin() + i, times.end());
            return times[i];
        };
        state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    }
}

void rawCase(benchmark::State& state, Placement placement, Exchange bytes, bool latencies) {
    const int fd = gRawFds[state.thread_index()];
    const std::vector<uint8_t> request = rawRequest(bytes.requestBytes, bytes.replyBytes);
    std::vector<uint8_t> reply(bytes.replyBytes);
    measure(state, placement, true, latencies, [&] {
        uint64_t n = 0;
        const bool ok = sendAll(fd, request.data(), request.size(), &n) &&
                        receiveAll(fd, reply.data(), reply.size(), &n);
        gRawClientSyscalls.fetch_add(n, std::memory_order_relaxed);
        return ok;
    });
}

void tovraTestCase(benchmark::State& state, Placement placement, bool latencies) {
    measure(state, placement, false, latencies, [&] {
        int32_t result = 0;
        return gChip->tovraTest(&result).isOk() && result == kTestResult;
    });
}

// tovraTest with the service's statistics on or off.
void statsCase(benchmark::State& state, Placement placement, bool on) {
    bool was = true;
    if (!setServiceStats(on, &was)) {
        state.SkipWithError("the service did not answer");
        return;
    }
    tovraTestCase(state, placement, false);
    setServiceStats(was, &was);
}

void exchangeCase(benchmark::State& state, Placement placement, const MsgPayload& payload) {
    const size_t size = payload.byteArray.size();
    MsgPayload response;
    measure(state, placement, false, false, [&] {
        if (!gChip->tovraMsgExchange(payload, &response).isOk()) return false;
        const auto& got = response.byteArray;
        return got.size() == size && (size == 0 || (got.front() == payload.byteArray.front() &&
                                                    got.back() == payload.byteArray.back()));
    });
}

std::string sizeName(size_t bytes) {
    if (bytes == 0 || bytes % 1024 != 0) return std::to_string(bytes) + "B";
    return std::to_string(bytes / 1024) + "KiB";
}

// Rounds registered so far.
int gRounds = 0;

// The byte arrays that tovraMsgExchange echoes (--sizes).
std::vector<size_t> gSizes = {0, 1024, 64 * 1024, 900 * 1024};

// Registers `<name>.library` and `<name>.floor`, each on `threads` client threads (0: on the
// benchmark's own thread, timed per call rather than counted in calls/s).
template <typename Library, typename Floor>
void registerPair(const std::string& name, int threads, Library library, Floor floor) {
    for (benchmark::internal::Benchmark* b :
         {benchmark::RegisterBenchmark((name + ".library").c_str(), library),
          benchmark::RegisterBenchmark((name + ".floor").c_str(), floor)}) {
        b->UseRealTime();
        if (threads > 0) b->Threads(threads);
    }
}

void registerRound() {
    static const std::vector<MsgPayload> payloads = [] {
        std::vector<MsgPayload> made;
        for (size_t size : gSizes)
            made.push_back(payloadOf(size));
        return made;
    }();
    const Exchange small = tovraTestBytes();
    for (Placement p : {Placement::kOneCpu, Placement::kTwoCpus, Placement::kUnpinned}) {
        const std::string where = placementName(p);
        if (p != Placement::kUnpinned) {
            registerPair(
                    "tovraTest." + where, 0,
                    [p](benchmark::State& s) { tovraTestCase(s, p, false); },
                    [p, small](benchmark::State& s) { rawCase(s, p, small, false); });
            // On first in one round, off first in the next: neither side always runs second.
            for (bool on : {gRounds % 2 == 0, gRounds % 2 != 0}) {
                benchmark::RegisterBenchmark(
                        ("tovraTest." + where + ".stats" + (on ? ".library" : ".floor")).c_str(),
                        [p, on](benchmark::State& s) { statsCase(s, p, on); })
                        ->UseRealTime();
            }
            for (const MsgPayload& payload : payloads) {
                const Exchange bytes = exchangeBytes(payload);
                registerPair(
                        "tovraMsgExchange." + sizeName(payload.byteArray.size()) + "." + where, 0,
                        [p, &payload](benchmark::State& s) { exchangeCase(s, p, payload); },
                        [p, bytes](benchmark::State& s) { rawCase(s, p, bytes, false); });
            }
        }
        for (int threads : {1, 2, 4, 8, 16}) {
            registerPair(
                    "clients" + std::to_string(threads) + "." + where, threads,
                    [p](benchmark::State& s) { tovraTestCase(s, p, true); },
                    [p, small](benchmark::State& s) { rawCase(s, p, small, true); });
        }
    }
    ++gRounds;
}

// The first calls open connections and start threads on both sides; a brief run (one
// iteration a case) would time that instead of the calls.
void warmUp() {
    for (int i = 0; i < 100; ++i) {
        int32_t result = 0;
        gChip->tovraTest(&result);
    }
    const MsgPayload payload = payloadOf(900 * 1024);
    MsgPayload response;
    gChip->tovraMsgExchange(payload, &response);
    const Exchange bytes = exchangeBytes(payload);
    const std::vector<uint8_t> request = rawRequest(bytes.requestBytes, bytes.replyBytes);
    std::vector<uint8_t> reply(bytes.replyBytes);
    uint64_t ignored = 0;
    for (int fd : gRawFds) {
        sendAll(fd, request.data(), request.size(), &ignored);
        receiveAll(fd, reply.data(), reply.size(), &ignored);
    }
}

std::vector<int> chooseCpus() {
    std::vector<int> cpus;
    if (const char* named = std::getenv("BENCH_CPUS")) {
        for (const char* p = named; *p;) {
            char* end = nullptr;
            const long cpu = std::strtol(p, &end, 10);
            if (end == p) break;
            cpus.push_back(static_cast<int>(cpu));
            p = *end == ',' ? end + 1 : end;
        }
        if (!cpus.empty()) return cpus;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) cpus.push_back(0);
    return cpus;
}

// ---- the peer harness's echo ---------------------------------------------------------------

// As the peer harness has it: warm-up calls, then timed calls, fewer for large echoes.
constexpr int kEchoWarmup = 1000;
constexpr int kEchoCalls = 20000;
constexpr int kEchoCallsSized = 5000;
constexpr int kEchoCallsLarge = 2000;
constexpr size_t kEchoLarge = 64 * 1024;  // above this, the harness's "large" counts

// Times the echo of PEERS_BYTES bytes (0: the small call) and prints `name p50_us p99_us`; false
// when a call fails.
bool runEcho() {
    const char* named = std::getenv("PEERS_BYTES");
    const size_t bytes = named && *named ? std::strtoull(named, nullptr, 10) : 0;
    const MsgPayload payload = payloadOf(bytes);
    MsgPayload response;
    auto call = [&] {
        if (bytes == 0) {
            int32_t result = 0;
            return gChip->tovraTest(&result).isOk() && result == kTestResult;
        }
        return gChip->tovraMsgExchange(payload, &response).isOk() &&
               response.byteArray.size() == bytes;
    };
    const bool large = bytes > kEchoLarge;
    for (int i = 0; i < kEchoWarmup / (large ? 10 : 1); ++i) {
        if (!call()) return false;
    }
    std::vector<double> us(large ? kEchoCallsLarge : bytes ? kEchoCallsSized : kEchoCalls);
    for (double& t : us) {
        const auto begin = std::chrono::steady_clock::now();
        if (!call()) return false;
        t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                    .count();
    }
    std::sort(us.begin(), us.end());
    std::printf("zvchipsrvtovra %.2f %.2f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    return true;
}

struct Options {
    int rounds = 3;
    bool echo = false;
};

// Takes this program's own flags out of the arguments.
Options takeOptions(int* argc, char** argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--rounds=", 9) == 0) {
            options.rounds = std::max(1, std::atoi(arg + 9));
        } else if (std::strcmp(arg, "--echo") == 0) {
            options.echo = true;
        } else if (std::strncmp(arg, "--sizes=", 8) == 0) {
            gSizes.clear();
            for (const char* p = arg + 8; *p;) {
                char* end = nullptr;
                gSizes.push_back(std::strtoul(p, &end, 10));
                if (end == p) break;
                p = *end == ',' ? end + 1 : end;
            }
        } else if (std::strncmp(arg, "--shm-threshold=", 16) == 0) {
            const std::string value = arg + 16;
            android::host::setSharedMemoryThreshold(
                    value == "never" ? SIZE_MAX : std::strtoul(value.c_str(), nullptr, 10));
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the service is forked: both processes take the settings.
    const Options options = takeOptions(&argc, argv);
    CPU_ZERO(&gStartCpus);
    ::sched_getaffinity(0, sizeof(gStartCpus), &gStartCpus);
    gCpus = chooseCpus();
    char tmpl[] = "/tmp/bhbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return 1;
    std::vector<int> serviceEnds;
    for (int& fd : gRawFds) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
        fd = pair[0];
        serviceEnds.push_back(pair[1]);
    }
    // The service is forked before any thread exists here.
    gService = ::fork();
    if (gService < 0) return 1;
    if (gService == 0) {
        ::close(control[0]);
        for (int fd : gRawFds)
            ::close(fd);
        serviceMain(dir, control[1], serviceEnds);
    }
    ::close(control[1]);
    for (int fd : serviceEnds)
        ::close(fd);
    gControl = control[0];
    int rc = 1;
    char ready = 0;
    if (readExactly(gControl, &ready, 1) && ready == 'R') {
        android::host::setServiceDirectory(dir);
        gChip = android::interface_cast<IZvChipSrvTovra>(
                android::defaultServiceManager()->checkService(String16(kName)));
        if (gChip && options.echo) {
            rc = runEcho() ? 0 : 1;
            if (rc != 0) std::fprintf(stderr, "transport_bench: an echo call failed\n");
        } else if (gChip) {
            warmUp();
            for (int r = 0; r < options.rounds; ++r)
                registerRound();
            benchmark::Initialize(&argc, argv);
            benchmark::AddCustomContext(
                    "cpus",
                    std::to_string(gCpus[0]) +
                            (gCpus.size() > 1 ? "," + std::to_string(gCpus[1]) : std::string()));
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            rc = 0;
        } else {
            std::fprintf(stderr, "transport_bench: the service cannot be found\n");
        }
    } else {
        std::fprintf(stderr, "transport_bench: the service did not start\n");
    }
    gChip.clear();
    for (int fd : gRawFds)
        ::close(fd);
    ::close(gControl);  // the service stops and exits
    int status = 0;
    ::waitpid(gService, &status, 0);
    android::host::shutdownTransport();
    ::nftw(
            dir.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            8, FTW_DEPTH | FTW_PHYS);
    return rc;
}
