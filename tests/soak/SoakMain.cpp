// zv_soak: clients keep calling the reference chip service while it is killed and restarted.
//
//   zv_soak --service PATH [--clients N] [--threads T] [--kills K] [--calls M]
//
// The driver (this program without --client) makes a private service directory, starts the
// service at PATH there and N client processes (this program with --client), each calling the
// service on T threads. Every round it waits until each client has made M good calls on its
// current binder, kills the service (SIGKILL) while calls are in flight, and starts it again;
// after K kills it lets the clients finish and stops the service cleanly. Each client checks that
//   - every call returns the right answer or DEAD_OBJECT,
//   - each binder it held gets exactly one death notice, once its service is killed,
//   - it recovers by a fresh lookup, which gives a new binder,
// and every wait on either side has a deadline. The driver prints calls made, deaths survived and
// calls lost, and fails unless no call was lost, every client survived every death, and every
// process (the stopped service included) exited cleanly, which under a leak checker also means
// that nothing leaked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <utils/String8.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

#include "Reap.h"
#include "ServiceName.h"
#include "TempDir.h"

extern char** environ;

namespace {

using ::android::IBinder;
using ::android::sp;
using ::android::String16;
using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;
using Clock = std::chrono::steady_clock;

// Every wait of the soak: far longer than any step takes, so that only a hang reaches it.
constexpr auto kDeadline = std::chrono::seconds(30);
// The whole run; the test's own timeout lies beyond it.
constexpr auto kRunDeadline = std::chrono::seconds(100);

struct Options {
    std::string service;
    bool client = false;
    int clients = 4, threads = 4, kills = 5, calls = 200, id = 0;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int* out) {
            if (i + 1 >= argc) return false;
            *out = std::atoi(argv[++i]);
            return *out >= 0;
        };
        if (arg == "--service" && i + 1 < argc) {
            o->service = argv[++i];
        } else if (arg == "--client") {
            o->client = true;
        } else if (!((arg == "--clients" && number(&o->clients)) ||
                     (arg == "--threads" && number(&o->threads)) ||
                     (arg == "--kills" && number(&o->kills)) ||
                     (arg == "--calls" && number(&o->calls)) ||
                     (arg == "--id" && number(&o->id)))) {
            std::fprintf(stderr, "zv_soak: bad argument %s\n", arg.c_str());
            return false;
        }
    }
    return o->client || !o->service.empty();
}

std::string chipServiceName() {
    return ::android::String8(
                   ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra::instanceName(
                           zvexample::kDefaultInstance))
            .c_str();
}

// ---- Client ----

class Recipient : public IBinder::DeathRecipient {
  public:
    void binderDied(const ::android::wp<IBinder>&) override {
        std::lock_guard<std::mutex> lock(mLock);
        ++mNotices;
        mChanged.notify_all();
    }
    bool waitForNotice(const std::atomic<bool>& stopping) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kDeadline, [&] { return mNotices > 0 || stopping.load(); });
    }
    int notices() {
        std::lock_guard<std::mutex> lock(mLock);
        return mNotices;
    }
    // Wakes waitForNotice for a stop.
    void poke() {
        std::lock_guard<std::mutex> lock(mLock);
        mChanged.notify_all();
    }

  private:
    std::mutex mLock;  // guards mNotices; taken alone
    std::condition_variable mChanged;
    int mNotices = 0;
};

// One binder of the service, as looked up after a (re)start.
struct Session {
    int generation = 0;
    sp<IBinder> binder;
    sp<IZvChipSrvTovra> chip;
    sp<Recipient> recipient;
};

class Client {
  public:
    explicit Client(const Options& o) : mOptions(o) {}

    int run() {
        // The driver closes our stdin to stop us.
        std::thread stopper([this] {
            char c;
            while (::read(STDIN_FILENO, &c, 1) > 0) {
            }
            stop();
        });
        std::vector<std::thread> callers;
        for (int t = 0; t < mOptions.threads; ++t)
            callers.emplace_back([this, t] { callLoop(t); });

        bool ok = true;
        while (!mStopping && ok) {
            ok = connect();
            if (!ok) break;
            const sp<Recipient> recipient = current().recipient;
            if (!recipient->waitForNotice(mStopping)) {
                report("error no death notice within the deadline");
                ok = false;
                break;
            }
            if (mStopping) break;
            ++mDeaths;
        }
        if (!ok) stop();
        for (auto& t : callers)
            t.join();
        stopper.join();

        // Every binder whose service died heard of it once; the last one, still alive, not at
        // all.
        int badNotices = 0;
        for (size_t i = 0; i < mHistory.size(); ++i) {
            const int expected = i + 1 < mHistory.size() ? 1 : 0;
            if (mHistory[i].recipient->notices() != expected) ++badNotices;
        }
        char line[256];
        std::snprintf(
                line, sizeof line, "done calls=%lld dead=%lld lost=%lld deaths=%d notices_bad=%d",
                static_cast<long long>(mCalls.load()), static_cast<long long>(mDeadCalls.load()),
                static_cast<long long>(mLost.load()), mDeaths, badNotices);
        report(line);
        mHistory.clear();
        return ok && mLost == 0 && badNotices == 0 ? 0 : 1;
    }

  private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStopping = true;
            mChanged.notify_all();
        }
        if (sp<Recipient> r = current().recipient) r->poke();
    }

    Session current() {
        std::lock_guard<std::mutex> lock(mLock);
        return mSession;
    }

    void report(const std::string& line) {
        std::lock_guard<std::mutex> lock(mReportLock);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    // A fresh lookup of the (re)started service, with a death notice linked.
    bool connect() {
        const auto deadline = Clock::now() + kDeadline;
        const String16 name(chipServiceName().c_str());
        Session session;
        while (!mStopping) {
            if (Clock::now() >= deadline) {
                report("error the service did not come back within the deadline");
                return false;
            }
            // Waits up to its own bound for the name to appear.
            sp<IBinder> binder = ::android::defaultServiceManager()->getService(name);
            if (!binder) continue;
            auto recipient = sp<Recipient>::make();
            const ::android::status_t st = binder->linkToDeath(recipient);
            if (st == ::android::DEAD_OBJECT) continue;  // killed again already: look again
            if (st != ::android::OK) {
                report("error linkToDeath: " + std::to_string(st));
                return false;
            }
            for (const Session& old : mHistory) {
                if (old.binder == binder) {
                    report("error a lookup after a death gave the dead binder");
                    return false;
                }
            }
            session = Session{static_cast<int>(mHistory.size()) + 1, binder,
                              IZvChipSrvTovra::asInterface(binder), recipient};
            break;
        }
        if (mStopping) return true;
        mHistory.push_back(session);
        {
            std::lock_guard<std::mutex> lock(mLock);
            mSession = session;
            mGoodInGeneration = 0;
            mChanged.notify_all();
        }
        report("up " + std::to_string(session.generation));
        return true;
    }

    // One call, checked: true for the right answer, false for DEAD_OBJECT; anything else is a
    // lost call.
    enum class Outcome { kRight, kDead, kLost };
    Outcome callOnce(IZvChipSrvTovra& chip, int thread, int64_t i) {
        Status status;
        bool right = false;
        switch (i % 3) {
            case 0: {
                int32_t result = 0;
                status = chip.test(&result);
                right = result == 42;
                break;
            }
            case 1: {
                MsgPayload request;
                request.intValue1 = mOptions.id;
                request.intValue2 = thread;
                request.intArray = {static_cast<int32_t>(i), 1, 2};
                request.byteArray = {1, 2, static_cast<uint8_t>(i)};
                MsgPayload response;
                status = chip.tovraMsgExchange(request, &response);
                right = response.intValue1 == thread && response.intValue2 == mOptions.id &&
                        response.intArray == std::vector<int32_t>{2, 1, static_cast<int32_t>(i)} &&
                        response.byteArray == std::vector<uint8_t>{static_cast<uint8_t>(i), 2, 1};
                break;
            }
            default: {
                MsgPayload request;
                request.byteArray.assign(static_cast<size_t>(i % 64), 7);
                int32_t result = -1;
                status = chip.setCommReq(request, &result);
                right = result == static_cast<int32_t>(i % 64);
                break;
            }
        }
        if (status.isOk() && right) return Outcome::kRight;
        if (status.transactionError() == ::android::DEAD_OBJECT) return Outcome::kDead;
        report("lost " + std::string(status.toString8().c_str()) +
               (status.isOk() ? " (wrong answer)" : ""));
        return Outcome::kLost;
    }

    void callLoop(int thread) {
        int64_t i = 0;
        int generation = 0;
        while (!mStopping) {
            Session session;
            {
                // Waits for a session newer than the one whose binder died under this thread.
                std::unique_lock<std::mutex> lock(mLock);
                if (!mChanged.wait_for(lock, kDeadline, [&] {
                        return mStopping || mSession.generation > generation;
                    })) {
                    report("error no new binder within the deadline");
                    ++mLost;
                    return;
                }
                if (mStopping) return;
                session = mSession;
            }
            generation = session.generation;
            for (;;) {
                if (mStopping) return;
                const Outcome outcome = callOnce(*session.chip, thread, i++);
                if (outcome == Outcome::kDead) {
                    ++mDeadCalls;
                    break;
                }
                if (outcome == Outcome::kLost) {
                    ++mLost;
                    continue;
                }
                ++mCalls;
                std::lock_guard<std::mutex> lock(mLock);
                if (mSession.generation == generation && ++mGoodInGeneration == mOptions.calls) {
                    report("busy " + std::to_string(generation));
                }
            }
        }
    }

    const Options mOptions;
    std::mutex
            mLock;  // guards mSession, mGoodInGeneration, mStopping's changes; before mReportLock
    std::condition_variable mChanged;
    Session mSession;
    int mGoodInGeneration = 0;
    std::atomic<bool> mStopping{false};
    std::mutex mReportLock;         // guards stdout; taken last
    std::vector<Session> mHistory;  // the main thread's only
    std::atomic<int64_t> mCalls{0}, mDeadCalls{0}, mLost{0};
    int mDeaths = 0;
};

// ---- Driver ----

// A child process; its stdin and stdout are pipes when asked for.
struct Child {
    pid_t pid = -1;
    int in = -1;   // its stdin
    int out = -1;  // its stdout
    bool outClosed = false;
    std::string buffered;
    std::vector<std::string> lines;

    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
};

std::unique_ptr<Child> spawn(std::vector<std::string> args, bool pipes) {
    auto child = std::make_unique<Child>();
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
        ::close(in[0]);
        ::close(out[1]);
        child->in = in[1];
        child->out = out[0];
    }
    if (rc != 0) {
        child->pid = -1;
        return nullptr;
    }
    return child;
}

// Exit status of a child that is ending, waited for up to the deadline; -1 when it did not exit
// normally in time (it is killed then).
int reap(Child& child) {
    const int status = zvtest::reapWithin(
            child.pid, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
    child.pid = -1;
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads client output until `done` says every client has reported what is awaited; false at the
// deadline or when a client reports an error or ends.
template <typename Done>
bool awaitClients(std::vector<std::unique_ptr<Child>>& clients, Done done,
                  Clock::time_point runDeadline, bool stopOnError = true) {
    const auto deadline = std::min(Clock::now() + kDeadline, runDeadline);
    for (;;) {
        bool all = true;
        for (size_t c = 0; c < clients.size(); ++c)
            all = all && done(*clients[c]);
        if (all) return true;
        std::vector<pollfd> fds;
        bool anyOpen = false;
        for (auto& c : clients) {
            fds.push_back(pollfd{c->outClosed ? -1 : c->out, POLLIN, 0});
            anyOpen = anyOpen || !c->outClosed;
        }
        if (!anyOpen) return false;
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) return false;
        for (size_t c = 0; c < clients.size(); ++c) {
            if (!fds[c].revents) continue;
            char buf[4096];
            const ssize_t n = ::read(clients[c]->out, buf, sizeof buf);
            if (n <= 0) {
                clients[c]->outClosed = true;  // it ended: what it said is all there is
                continue;
            }
            clients[c]->buffered.append(buf, static_cast<size_t>(n));
            size_t eol;
            while ((eol = clients[c]->buffered.find('\n')) != std::string::npos) {
                const std::string line = clients[c]->buffered.substr(0, eol);
                clients[c]->buffered.erase(0, eol + 1);
                clients[c]->lines.push_back(line);
                if (line.rfind("error", 0) == 0 || line.rfind("lost", 0) == 0) {
                    std::fprintf(stderr, "zv_soak: client %zu: %s\n", c, line.c_str());
                }
                if (stopOnError && line.rfind("error", 0) == 0) return false;
            }
        }
    }
}

bool saw(const Child& c, const std::string& line) {
    for (const std::string& l : c.lines)
        if (l == line) return true;
    return false;
}

int drive(const Options& o, const char* self) {
    const auto runDeadline = Clock::now() + kRunDeadline;
    ::signal(SIGPIPE, SIG_IGN);
    zvtest::TempDir dir("zvsoak");
    if (dir.path().empty()) return 1;
    ::setenv("BINDER_SERVICE_DIR", dir.path().c_str(), 1);

    auto service = spawn({o.service, "--threads", "8"}, false);
    if (!service) return 1;
    std::vector<std::unique_ptr<Child>> clients;
    for (int c = 0; c < o.clients; ++c) {
        clients.push_back(spawn({self, "--client", "--id", std::to_string(c), "--threads",
                                 std::to_string(o.threads), "--calls", std::to_string(o.calls)},
                                true));
        if (!clients.back()) return 1;
    }

    bool ok = true;
    int kills = 0;
    for (int round = 1; ok && round <= o.kills + 1; ++round) {
        const std::string busy = "busy " + std::to_string(round);
        ok = awaitClients(
                clients, [&](const Child& c) { return saw(c, busy); }, runDeadline);
        if (!ok) {
            std::fprintf(stderr, "zv_soak: round %d: not every client got busy in time\n", round);
            break;
        }
        if (round > o.kills) break;
        // Killed while every client is calling, and started again at once.
        ::kill(service->pid, SIGKILL);
        ::waitpid(service->pid, nullptr, 0);
        service->pid = -1;
        ++kills;
        service = spawn({o.service, "--threads", "8"}, false);
        if (!service) return 1;
    }

    // The clients stop, then report.
    for (auto& c : clients) {
        ::close(c->in);
        c->in = -1;
    }
    const bool reported = awaitClients(
            clients,
            [](const Child& c) { return !c.lines.empty() && c.lines.back().rfind("done", 0) == 0; },
            runDeadline);
    long long calls = 0, dead = 0, lost = 0, deaths = 0;
    int failedClients = 0;
    for (size_t c = 0; c < clients.size(); ++c) {
        long long cl = 0, d = 0, l = 0;
        int k = 0, bad = 0;
        const std::string last = clients[c]->lines.empty() ? "" : clients[c]->lines.back();
        if (std::sscanf(last.c_str(),
                        "done calls=%lld dead=%lld lost=%lld deaths=%d notices_bad=%d", &cl, &d, &l,
                        &k, &bad) != 5) {
            std::fprintf(stderr, "zv_soak: client %zu gave no summary\n", c);
            ++failedClients;
            continue;
        }
        calls += cl;
        dead += d;
        lost += l;
        deaths += k;
        const int status = reap(*clients[c]);
        if (status != 0 || k != kills || bad != 0) {
            std::fprintf(stderr,
                         "zv_soak: client %zu: exit status %d, %d of %d deaths survived, %d "
                         "binders with a wrong count of death notices\n",
                         c, status, k, kills, bad);
            ++failedClients;
        }
    }
    // A clean stop: under a leak checker its exit status also says that nothing leaked.
    ::kill(service->pid, SIGTERM);
    const int serviceStatus = reap(*service);
    if (serviceStatus != 0) {
        std::fprintf(stderr, "zv_soak: the service's clean stop exited %d\n", serviceStatus);
    }

    std::printf(
            "zv_soak: %d clients x %d threads, %d kills: calls made %lld, calls that saw "
            "DEAD_OBJECT %lld, deaths survived %lld, calls lost %lld\n",
            o.clients, o.threads, kills, calls, dead, deaths, lost);
    const bool passed = ok && reported && failedClients == 0 && lost == 0 && serviceStatus == 0 &&
                        deaths == static_cast<long long>(kills) * o.clients;
    std::printf("zv_soak: %s\n", passed ? "PASSED" : "FAILED");
    return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: %s --service PATH [--clients N] [--threads T] [--kills K] "
                     "[--calls M]\n",
                     argv[0]);
        return 2;
    }
    if (o.client) return Client(o).run();
    return drive(o, argv[0]);
}
