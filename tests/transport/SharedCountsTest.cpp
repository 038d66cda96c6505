// What many threads of a process write without a lock: the counters behind TransportStats
// (sharded by thread, summed when read) and a binder's idle call connections (a slot per
// thread). Built against a static copy of the platform, as both are internal.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RemoteBinder.h"
#include "Settings.h"

namespace transport_test {
namespace {

using binderhost::CallConnection;
using binderhost::CallConnectionPtr;
using binderhost::Counter;
using binderhost::IdleConnections;
using binderhost::kMaxIdleConnections;
using binderhost::UniqueFd;

// More threads than a counter has slots, so that some of them share one.
constexpr int kThreads = 40;

// Runs `body(i)` on `count` threads at once (each starts once all exist), and joins them.
template <typename Body>
void onThreads(int count, Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < count)
                std::this_thread::yield();
            body(i);
        });
    }
    for (std::thread& t : threads)
        t.join();
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

UniqueFd newFd() {
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

TEST(SharedCountsTest, ACounterAddsUpEveryThreadsCountsExactly) {
    constexpr int kBumps = 5000;
    Counter counter;
    Counter other;
    onThreads(kThreads, [&](int i) {
        for (int n = 0; n < kBumps; ++n)
            counter.bump();
        if (i % 2 == 0) other.bump();
    });
    EXPECT_EQ(counter.load(), uint64_t{kThreads} * kBumps);
    EXPECT_EQ(other.load(), uint64_t{kThreads / 2});
    // Threads that have ended still count.
    counter.bump();
    EXPECT_EQ(counter.load(), uint64_t{kThreads} * kBumps + 1);
}

// A call connection on a descriptor of its own, told apart by it.
CallConnectionPtr newConnection() {
    return std::make_unique<CallConnection>(newFd());
}

TEST(SharedCountsTest, IdleConnectionsGiveEachThreadBackItsOwn) {
    IdleConnections idle;
    // Each thread returns and takes its connection many times while the others do the same:
    // it gets its own back every time, none is lost, none is taken twice.
    std::atomic<int> mismatches{0};
    std::atomic<int> lost{0};
    onThreads(static_cast<int>(kMaxIdleConnections), [&](int) {
        CallConnectionPtr mine = newConnection();
        const CallConnection* own = mine.get();
        for (int round = 0; round < 2000; ++round) {
            if (!idle.put(std::move(mine))) {
                ++lost;
                return;
            }
            mine = idle.take();
            if (mine.get() != own) ++mismatches;
            if (!mine) return;
        }
    });
    EXPECT_EQ(lost.load(), 0);
    // Threads get slots in turn, so that up to kMaxIdleConnections of them never meet.
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_FALSE(idle.take());
}

TEST(SharedCountsTest, IdleConnectionsHoldAtMostTheirSlotsAndCloseWhatTheyHold) {
    std::vector<int> held;
    {
        IdleConnections idle;
        for (size_t i = 0; i < kMaxIdleConnections; ++i) {
            CallConnectionPtr conn = newConnection();
            held.push_back(conn->fd.get());
            ASSERT_TRUE(idle.put(std::move(conn)));
        }
        // Full: the next one is closed, not kept.
        CallConnectionPtr extra = newConnection();
        const int extraFd = extra->fd.get();
        EXPECT_FALSE(idle.put(std::move(extra)));
        EXPECT_FALSE(isOpen(extraFd));

        // Every thread finds one while any is left, whichever slot it is in.
        std::vector<CallConnectionPtr> taken;
        std::mutex lock;
        onThreads(kThreads, [&](int) {
            CallConnectionPtr conn = idle.take();
            if (!conn) return;
            std::lock_guard<std::mutex> guard(lock);
            taken.push_back(std::move(conn));
        });
        std::set<int> takenFds;
        for (const CallConnectionPtr& conn : taken)
            takenFds.insert(conn->fd.get());
        EXPECT_EQ(takenFds, std::set<int>(held.begin(), held.end()));
        for (CallConnectionPtr& conn : taken)
            ASSERT_TRUE(idle.put(std::move(conn)));
        // clear() closes some, the destructor the rest.
        idle.clear();
        for (int fd : held)
            EXPECT_FALSE(isOpen(fd)) << fd;
        held.clear();
        for (int i = 0; i < 3; ++i) {
            CallConnectionPtr conn = newConnection();
            held.push_back(conn->fd.get());
            ASSERT_TRUE(idle.put(std::move(conn)));
        }
    }
    for (int fd : held)
        EXPECT_FALSE(isOpen(fd)) << fd;
}

}  // namespace
}  // namespace transport_test
