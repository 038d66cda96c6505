// The per-method statistics of a Transport's services (android::host::ServiceMethodStats): for
// each registered service and transaction code, the calls, their errors by class and a
// histogram of the service's handling time.
//
// Recording takes no lock and allocates nothing per call. Each binder thread records into a
// shard of its own (taken at its first call, given back when it stops serving, for the next
// thread to go on with), with relaxed atomic stores that only that thread makes; a reader sums
// every shard under the table's lock. A shard holds one block per service, allocated at the
// thread's first call for that service. A call touches a handful of cache lines: the service's
// epoch and row codes, the shard's block pointer, its row's counters and one bucket.
//
// Rows: a service has kCodeRows rows. Row 0 gathers every code without one of its own; the
// others are given out to codes as they are first served, along a fixed probe sequence, and
// never taken back. A code the binder does not know (UNKNOWN_TRANSACTION) gets none, so a peer
// cannot use the rows up with made-up codes.
//
// Times, in nanoseconds, fall into log-scale buckets, four to a doubling (bucket b > 0 covers
// [(4 + s) << (o - 2), (5 + s) << (o - 2)) with o = kFirstOctave + (b - 1) / 4 and
// s = (b - 1) % 4), from 64 ns up to 2^36 ns (68.7 s); bucket 0 holds shorter calls, the last
// one longer ones.
//
// Method names: the first time a code is served, its dispatch arms a catch of the first trace
// section that the thread begins (TraceEvents.h). A stub opens one for each method it serves,
// named "AIDL::<backend>::<interface>::<method>::<backend>Server", and the row takes the method
// from it. A code is armed again at each call until it has a name; the platform's own codes are
// named when their row is given out. So the names come from the interface's own stub, whose
// sources are the device's, and cost nothing once learnt.
//
// Reset: a service's epoch goes up. A thread's counters of a code whose epoch is older count as
// zero, and the thread zeroes them at its next call of that code; a call under way across a reset
// may be lost.
//
// The meta transaction (kMethodStatsTransaction, Frame.h) carries the table of one service:
//   request  int32 kStatsRead, or kStatsReadAndReset (the figures are then started afresh)
//   reply    int32 kStatsFormat, int32 enabled (0 or 1), String16 service, int64 window (ns),
//            int32 row count (at most kCodeRows), then each row: int32 code, String16 method,
//            int64 calls, int64 transport errors, int64 exceptions, int64 service-specific
//            errors, int64 p50, int64 p99, int64 max (ns); then the serving process's
//            TransportStats, an int64 each, in the order of transportStatsFields()
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <binder/HostTransport.h>
#include <binder/Parcel.h>

#include "Settings.h"
#include "Syscall.h"
#include "ThreadAnnotations.h"
#include "TraceEvents.h"

namespace binderhost {

// The meta transaction's requests, and the layout version of its reply.
constexpr int32_t kStatsRead = 0;
constexpr int32_t kStatsReadAndReset = 1;
constexpr int32_t kStatsFormat = 2;

// The method named in a stub's trace section, or empty when `section` is not one.
std::string_view methodOfSection(std::string_view section);

// A call's error class, as ServiceMethodStats counts it.
enum class CallError { kNone, kTransport, kException, kServiceSpecific };
CallError classifyCall(uint32_t code, android::status_t status, const android::Parcel& reply);

class MethodStats {
  public:
    // Services with statistics in one process: a process serves a handful, and each costs a
    // pointer in every thread's shard.
    static constexpr size_t kMaxServices = 64;
    // Rows of one service, row 0 for the codes without one: an interface's methods and the
    // platform's codes fit with room to spare, and a thread's block for a service stays at
    // 32 KiB.
    static constexpr size_t kCodeRows = 32;
    // A method name is an identifier; a longer one is not kept.
    static constexpr size_t kMaxMethodName = 64;
    static constexpr unsigned kFirstOctave = 6;  // 64 ns
    static constexpr unsigned kOctaves = 30;     // to 2^36 ns, 68.7 s
    static constexpr size_t kBuckets = 1 + kOctaves * 4 + 1;

    static size_t bucketOf(uint64_t ns);
    // The upper edge of bucket `b` (exclusive); UINT64_MAX for the last.
    static uint64_t bucketTop(size_t b);

    // One service's rows: their codes and names, shared by every thread that serves it.
    class Service;
    // One thread's counters.
    class Shard;

    // A binder thread's hold on a shard, taken at its first recorded call.
    class Lease {
      public:
        explicit Lease(MethodStats& stats) : mStats(stats) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Null when none can be had (no memory).
        Shard* shard();

      private:
        MethodStats& mStats;
        Shard* mShard = nullptr;
    };

    // One call being served: begin() before the binder's transact, end() after it with the
    // time it ended (nowNs(), which the caller needs as well).
    struct Call {
        Service* service = nullptr;  // null: not recorded
        Shard* shard = nullptr;
        uint32_t code = 0;
        size_t row = 0;         // 0 until the code has a row
        bool catching = false;  // the code's name is being learnt
        int64_t start = 0;
    };

    explicit MethodStats(const Settings& settings);
    ~MethodStats();
    MethodStats(const MethodStats&) = delete;
    MethodStats& operator=(const MethodStats&) = delete;

    // The service registered as `name`, made at its first registration and kept across later
    // ones; null once kMaxServices have been made (that service records nothing).
    Service* service(const std::string& name) EXCLUDES(mLock);

    Call begin(Lease& lease, Service* service, uint32_t code);
    void end(const Call& call, android::status_t status, const android::Parcel& reply,
             int64_t ended);
    // Records a call that took `ns`: end() without the clock or the name, for tests.
    void record(Shard& shard, Service& service, uint32_t code, android::status_t status,
                const android::Parcel& reply, uint64_t ns);

    // Every service's figures, in the order they were made.
    std::vector<android::host::ServiceMethodStats> read() EXCLUDES(mLock);
    void resetAll() EXCLUDES(mLock);

    // Answers the meta transaction for `service`, asked by a peer running as `caller`, with
    // `transport`, the process's transport counters as they are now.
    android::status_t answer(Service* service, const android::Parcel& request,
                             android::Parcel* reply, uid_t caller,
                             const android::host::TransportStats& transport) EXCLUDES(mLock);

    // Across fork() (Transport.cpp): the lock is held while the process forks; in the child,
    // abandonInChild lets go of it (a binder thread that forked inside a call still gives its
    // shard back there).
    void forkPrepare() ACQUIRE(mLock);
    void forkParent() RELEASE(mLock);
    void abandonInChild() RELEASE(mLock);

  private:
    Shard* takeShard() EXCLUDES(mLock);
    void giveBack(Shard* shard) EXCLUDES(mLock);
    // Adds one call to `row` of the calling thread's block for `service`.
    void count(Shard& shard, const Service& service, size_t row, CallError error, uint64_t ns);
    android::host::ServiceMethodStats readLocked(const Service& service) REQUIRES(mLock);
    void resetLocked(Service& service) REQUIRES(mLock);

    const Settings& mSettings;

    // Guards the lists below. A leaf: nothing else is taken while it is held, and no call being
    // recorded takes it.
    Mutex mLock;
    std::vector<std::unique_ptr<Service>> mServices GUARDED_BY(mLock);
    std::vector<std::unique_ptr<Shard>> mShards GUARDED_BY(mLock);
    std::vector<Shard*> mFreeShards GUARDED_BY(mLock);
};

// The meta transaction's reply: written by the serving side, read by remoteMethodStats. The
// reader takes the bytes as hostile: a table that breaks the layout or its bounds is BAD_VALUE.
android::status_t writeMethodStats(const android::host::ServiceMethodStats& table,
                                   android::Parcel* reply);
android::status_t readMethodStats(const android::Parcel& reply,
                                  android::host::ServiceMethodStats* out);

}  // namespace binderhost
