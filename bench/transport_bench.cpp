// Round trip of a small call through the host transport, next to the raw baseline: the same
// bytes bounced over a socketpair between the same two processes.
//
// main() forks the serving process before any thread exists. The child serves an echo binder
// under a name in a private service directory, and echoes whatever arrives on its end of a
// socketpair. Each benchmark checks every reply's bytes, so that nothing is skipped or optimised
// away.
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <binder/Binder.h>
#include <binder/HostTransport.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

namespace {

using android::OK;
using android::Parcel;
using android::sp;

constexpr const char* kName = "binderhost.bench.IEcho/default";
constexpr uint32_t kEcho = 1;

int gRawFd = -1;
sp<android::IBinder> gEcho;

class EchoService : public android::BBinder {
  protected:
    android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                 uint32_t flags) override {
        if (code != kEcho) return BBinder::onTransact(code, data, reply, flags);
        return reply->setData(data.data(), data.dataSize());
    }
};

bool readAll(int fd, uint8_t* buf, size_t len) {
    size_t have = 0;
    while (have < len) {
        const ssize_t n = ::read(fd, buf + have, len - have);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL: a peer that has gone ends the loop, not the process.
        const ssize_t n = ::send(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The serving process: never returns.
[[noreturn]] void serve(const std::string& dir, int rawFd, int readyFd) {
    android::host::setServiceDirectory(dir);
    android::ProcessState::self()->startThreadPool();
    const bool ok = android::defaultServiceManager()->addService(android::String16(kName),
                                                                 sp<EchoService>::make()) == OK;
    const char ready = ok ? 'R' : 'F';
    [[maybe_unused]] ssize_t n = ::write(readyFd, &ready, 1);
    // The raw echo: a length word, then that many bytes, sent back as they came.
    for (;;) {
        uint32_t len;
        if (!readAll(rawFd, reinterpret_cast<uint8_t*>(&len), sizeof(len))) break;
        std::vector<uint8_t> buf(len);
        if (!readAll(rawFd, buf.data(), len)) break;
        if (!writeAll(rawFd, reinterpret_cast<uint8_t*>(&len), sizeof(len))) break;
        if (!writeAll(rawFd, buf.data(), len)) break;
    }
    android::host::shutdownTransport();
    ::_exit(0);
}

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
    const std::vector<uint8_t> request = pattern(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> reply(request.size());
    const uint32_t len = static_cast<uint32_t>(request.size());
    for (auto _ : state) {
        uint32_t back = 0;
        if (!writeAll(gRawFd, reinterpret_cast<const uint8_t*>(&len), sizeof(len)) ||
            !writeAll(gRawFd, request.data(), request.size()) ||
            !readAll(gRawFd, reinterpret_cast<uint8_t*>(&back), sizeof(back)) || back != len ||
            !readAll(gRawFd, reply.data(), reply.size()) || reply != request) {
            state.SkipWithError("raw echo failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_RawSocketpairRoundTrip)->Arg(8)->Arg(4096)->UseRealTime();

void BM_TransportCallRoundTrip(benchmark::State& state) {
    const std::vector<uint8_t> bytes = pattern(static_cast<size_t>(state.range(0)));
    Parcel data;
    data.setData(bytes.data(), bytes.size());
    for (auto _ : state) {
        Parcel reply;
        if (gEcho->transact(kEcho, data, &reply) != OK || reply.dataSize() != bytes.size() ||
            std::memcmp(reply.data(), bytes.data(), bytes.size()) != 0) {
            state.SkipWithError("transport echo failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_TransportCallRoundTrip)->Arg(8)->Arg(4096)->UseRealTime();
// Several client threads on one remote binder at once.
BENCHMARK(BM_TransportCallRoundTrip)->Arg(8)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/bhbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    int pair[2], ready[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(pair[0]);
        ::close(ready[0]);
        serve(dir, pair[1], ready[1]);
    }
    ::close(pair[1]);
    ::close(ready[1]);
    gRawFd = pair[0];
    char c = 0;
    int rc = 1;
    if (::read(ready[0], &c, 1) == 1 && c == 'R') {
        android::host::setServiceDirectory(dir);
        gEcho = android::defaultServiceManager()->checkService(android::String16(kName));
        if (gEcho) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            rc = 0;
        }
    }
    gEcho.clear();
    ::close(gRawFd);  // the child's raw loop ends, and it shuts down and exits
    int status = 0;
    ::waitpid(child, &status, 0);
    android::host::shutdownTransport();
    ::nftw(
            dir.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            8, FTW_DEPTH | FTW_PHYS);
    return rc;
}
