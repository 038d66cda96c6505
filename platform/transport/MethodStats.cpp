// Per-method statistics: the rows of each service, the threads' shards, reading, resetting and
// the meta transaction's table; see MethodStats.h.
#include "MethodStats.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include <binder/IBinder.h>
#include <binder/Status.h>

#include "ServiceDirectory.h"
#include "Syscall.h"

namespace binderhost {
namespace {

using android::OK;
using android::Parcel;
using android::status_t;
using android::binder::Status;
using android::host::MethodCallStats;
using android::host::ServiceMethodStats;

// Counts calls, errors and latency per service and transaction code, without taking mLock while
// counting. A call runs begin, then the method, then end, which classifies the reply, names the
// code's row if it can and adds to the thread's shard. A Service holds what threads share: the
// code-to-row table, the names and the epoch. A Shard holds counters that one thread at a time
// writes. Readers sum the shards under mLock, and a reset only advances the epoch, which makes
// older counters stale. writeMethodStats and readMethodStats carry the result between processes
// and must agree field by field.
constexpr size_t kErrorClasses = 3;  // CallError without kNone

// A counter written by one thread only: a plain load and store, no read-modify-write.
void add(std::atomic<uint64_t>& counter, uint64_t n) {
    // Two writers could both load the same value and lose a count, so this is only for counters in
    // a shard the thread holds. Readers on other threads may see the new value late, but never
    // half of it.
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

bool readWord(const uint8_t* data, size_t size, size_t at, int32_t* out) {
    // Testing at > size first keeps the subtraction from wrapping. With size 6 and at 4, two bytes
    // remain and the read fails, leaving *out as it was.
    if (at > size || size - at < sizeof(int32_t)) return false;
    uint32_t word = 0;
    for (size_t i = 0; i < sizeof(word); ++i)
        word |= static_cast<uint32_t>(data[at + i]) << (8 * i);
    *out = static_cast<int32_t>(word);
    return true;
}

// Plain ASCII ranges, so the locale has no say. A leading digit is accepted and empty text is not.
bool isIdentifier(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The platform's own codes, which no stub names.
const char* platformMethod(uint32_t code) {
    switch (code) {
        case android::IBinder::PING_TRANSACTION:
            return "pingBinder";
        case android::IBinder::INTERFACE_TRANSACTION:
            return "getInterfaceDescriptor";
        case android::IBinder::DUMP_TRANSACTION:
            return "dump";
        default:
            return nullptr;
    }
}

// The smallest value at or above `percent` of the `total` calls in `buckets`, as the upper edge
// of its bucket, at most `max`.
uint64_t percentile(const uint64_t* buckets, uint64_t total, unsigned percent, uint64_t max) {
    if (total == 0) return 0;
    // The rank is rounded up: of 10 calls, 50 percent gives (500 + 99) / 100 = 5 and 99 percent
    // gives 1089 / 100 = 10. It is at least 1, so that empty leading buckets cannot satisfy it.
    const uint64_t rank = std::max<uint64_t>(1, (total * percent + 99) / 100);
    uint64_t seen = 0;
    for (size_t b = 0; b < MethodStats::kBuckets; ++b) {
        seen += buckets[b];
        // The cap keeps a percentile from exceeding the longest call seen, and gives the
        // open-ended last bucket a usable value.
        if (seen >= rank) return std::min(MethodStats::bucketTop(b), max);
    }
    return max;
}

}  // namespace

// Picks the method out of a trace section name: "AIDL::cpp::IFoo::bar::cppServer" gives "bar",
// while "AIDL::cpp::bar::cppServer" gives nothing because no interface is left before the method.
// The result is a view into section, so it lives no longer than that text.
std::string_view methodOfSection(std::string_view section) {
    // AIDL :: backend :: interface... :: method :: <backend>Server
    constexpr std::string_view kPrefix = "AIDL::";
    constexpr std::string_view kSuffix = "Server";
    if (section.size() < kPrefix.size() + kSuffix.size() ||
        section.substr(0, kPrefix.size()) != kPrefix ||
        section.substr(section.size() - kSuffix.size()) != kSuffix) {
        return {};
    }
    const size_t side = section.rfind("::");
    // "AIDL::Server" passes the length, prefix and suffix tests, but its last "::" is the prefix's
    // own, at 4, below the prefix length of 6.
    if (side == std::string_view::npos || side < kPrefix.size()) return {};
    const size_t method = section.rfind("::", side - 1);
    // Both a backend and an interface between the prefix and the method.
    if (method == std::string_view::npos || method <= kPrefix.size() ||
        section.substr(kPrefix.size(), method - kPrefix.size()).find("::") ==
                std::string_view::npos) {
        return {};
    }
    const std::string_view name = section.substr(method + 2, side - method - 2);
    if (!isIdentifier(name) || name.size() > MethodStats::kMaxMethodName) return {};
    return name;
}

// Sorts a finished call by its status and then by the exception code at the front of the reply.
// The bytes are read in place, so the parcel's read position does not move. A reply too short to
// hold a code counts as no error.
CallError classifyCall(uint32_t code, status_t status, const Parcel& reply) {
    if (status != OK) return CallError::kTransport;
    // Codes outside the call range are not judged by their reply, whose first word need not be an
    // exception code.
    if (code < android::IBinder::FIRST_CALL_TRANSACTION ||
        code > android::IBinder::LAST_CALL_TRANSACTION) {
        return CallError::kNone;
    }
    const uint8_t* data = reply.data();
    const size_t size = reply.dataSize();
    int32_t exception = 0;
    if (!readWord(data, size, 0, &exception)) return CallError::kNone;
    if (exception == Status::EX_HAS_NOTED_APPOPS_REPLY_HEADER) {
        // A header that counts its own size word, then the real exception code.
        int32_t headerSize = 0;
        // The size is counted from its own word at offset 4: a header size of 12 puts the real
        // exception code at 4 + 12 = 16. Refusing sizes below 4 also stops negative ones before
        // the cast to size_t.
        if (!readWord(data, size, 4, &headerSize) || headerSize < 4) return CallError::kNone;
        if (!readWord(data, size, 4 + static_cast<size_t>(headerSize), &exception)) {
            return CallError::kNone;
        }
    }
    switch (exception) {
        case Status::EX_NONE:
        case Status::EX_HAS_REPLY_HEADER:  // a header, then no exception
            return CallError::kNone;
        case Status::EX_SERVICE_SPECIFIC:
            return CallError::kServiceSpecific;
        default:
            return CallError::kException;
    }
}

// What threads share about one service: an open-addressed table from code to row, the row names
// and the reset epoch. Rows are claimed and named with atomics, so a call needs no lock here.
class MethodStats::Service {
  public:
    Service(std::string name, size_t index) : mName(std::move(name)), mIndex(index) {}

    const std::string& name() const { return mName; }
    size_t index() const { return mIndex; }

    // The row of `code`, or 0 when it has none.
    size_t find(uint32_t code) const {
        // Code 0 marks a free row and so can have none of its own; its calls are counted in row 0,
        // together with those of codes that found no room.
        if (code == 0) return 0;
        size_t row = firstRow(code);
        for (size_t i = 1; i < kCodeRows; ++i, row = nextRow(row)) {
            const uint32_t held = mRows[row].code.load(std::memory_order_acquire);
            if (held == code) return row;
            // Rows are given out along the probe sequence and never taken back: a free one ends
            // the search.
            if (held == 0) return 0;
        }
        return 0;
    }

    // The row of `code`, given out now if it has none; 0 once every row is taken.
    size_t claim(uint32_t code) {
        if (code == 0) return 0;
        size_t row = firstRow(code);
        for (size_t i = 1; i < kCodeRows; ++i, row = nextRow(row)) {
            uint32_t held = mRows[row].code.load(std::memory_order_acquire);
            // If another thread takes the row first, the exchange puts that thread's code in held,
            // and the test below sees whether it was the same code. The strong form matters: a
            // spurious failure would skip a free row, and find would later stop at that row and
            // miss the code.
            if (held == 0 &&
                mRows[row].code.compare_exchange_strong(held, code, std::memory_order_acq_rel)) {
                if (const char* method = platformMethod(code)) name(row, method);
                return row;
            }
            if (held == code) return row;
        }
        return 0;
    }

    uint32_t code(size_t row) const { return mRows[row].code.load(std::memory_order_acquire); }

    bool named(size_t row) const {
        // Relaxed is enough, as this only decides whether to try for a name; method() uses acquire
        // before it reads the characters.
        return mRows[row].nameState.load(std::memory_order_relaxed) == kNamed;
    }
    // The row's method name, empty until it has one.
    std::string method(size_t row) const {
        if (mRows[row].nameState.load(std::memory_order_acquire) != kNamed) return std::string();
        return std::string(mNames[row].data());
    }
    // Names the row once; later names, and a name given while another is being written, are
    // ignored.
    void name(size_t row, std::string_view method) {
        uint8_t state = kUnnamed;
        // Moving to kNaming makes one thread the sole writer of the characters. Until kNamed is
        // stored with release, method() keeps returning an empty string.
        if (!mRows[row].nameState.compare_exchange_strong(state, kNaming,
                                                          std::memory_order_acquire)) {
            return;
        }
        // Longer names are cut to kMaxMethodName, leaving room for the terminator that method()
        // relies on.
        const size_t size = std::min(method.size(), kMaxMethodName);
        std::memcpy(mNames[row].data(), method.data(), size);
        mNames[row][size] = '\0';
        mRows[row].nameState.store(kNamed, std::memory_order_release);
    }

    uint64_t epoch() const { return mEpoch.load(std::memory_order_acquire); }
    int64_t windowStart() const { return mWindowStart.load(std::memory_order_relaxed); }
    // Starts a new window without touching any counter, since those belong to the threads that
    // write them. The start time is stored before the epoch, so whoever sees the new epoch with
    // acquire sees the new start as well.
    void restart() {
        mWindowStart.store(nowNs(), std::memory_order_relaxed);
        mEpoch.fetch_add(1, std::memory_order_acq_rel);
    }

  private:
    static constexpr uint8_t kUnnamed = 0;
    static constexpr uint8_t kNaming = 1;
    static constexpr uint8_t kNamed = 2;

    // Rows 1 to kCodeRows - 1, starting where the code hashes to.
    static size_t firstRow(uint32_t code) { return 1 + code % (kCodeRows - 1); }
    // Wraps from the last row to row 1, so that a probe never lands on the shared row 0.
    static size_t nextRow(size_t row) { return row == kCodeRows - 1 ? 1 : row + 1; }

    const std::string mName;
    const size_t mIndex;  // its block in every shard
    // What every call reads, together: the epoch, and each row's code and whether it is named.
    struct Row {
        std::atomic<uint32_t> code{0};  // 0: free (row 0 is never given out)
        std::atomic<uint8_t> nameState{kUnnamed};
    };
    // On a cache line boundary, away from the members before it.
    alignas(64) std::atomic<uint64_t> mEpoch{0};
    Row mRows[kCodeRows];
    std::atomic<int64_t> mWindowStart{nowNs()};
    std::array<char, kMaxMethodName + 1> mNames[kCodeRows] = {};
};

namespace {

// One thread's counters of one code, valid for the service's epoch they carry: a line of what
// every call writes, then the buckets (1 KiB in all).
struct alignas(64) RowCounters {
    // Starts at 0 like the service's epoch, so a new block is valid at once if there has been no
    // reset.
    std::atomic<uint64_t> epoch{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> errors[kErrorClasses] = {};
    std::atomic<uint64_t> maxNs{0};
    std::atomic<uint64_t> buckets[MethodStats::kBuckets] = {};

    // Leaves epoch alone: count stores it afterwards, and only then do readers accept the row
    // again.
    void zero() {
        calls.store(0, std::memory_order_relaxed);
        for (auto& e : errors)
            e.store(0, std::memory_order_relaxed);
        maxNs.store(0, std::memory_order_relaxed);
        for (auto& b : buckets)
            b.store(0, std::memory_order_relaxed);
    }
};

// One thread's counters of one service.
struct ServiceBlock {
    // Indexed by the service's row numbers, with row 0 for calls that have no row of their own.
    RowCounters rows[MethodStats::kCodeRows];
};
static_assert(sizeof(RowCounters) == 1024, "a row's counters are a whole number of lines");

}  // namespace

// The counters of one thread at a time, with a block for each service it has recorded. Shards pass
// from thread to thread through takeShard and giveBack, whose lock orders one holder's writes
// before the next holder's.
class MethodStats::Shard {
  public:
    ~Shard() {
        for (auto& block : mBlocks)
            delete block.load(std::memory_order_relaxed);
    }

    // The owning thread's block for `service`, allocated at its first call; null without memory.
    ServiceBlock* blockFor(const Service& service) {
        std::atomic<ServiceBlock*>& slot = mBlocks[service.index()];
        ServiceBlock* block = slot.load(std::memory_order_relaxed);
        if (block) return block;
        block = new (std::nothrow) ServiceBlock();
        // Release pairs with the acquire in block(), so a reader that sees the pointer also sees
        // the zeroed counters behind it. The slot has one writer, hence the relaxed load above.
        if (block) slot.store(block, std::memory_order_release);
        return block;
    }
    // Any thread's view of the block, for reading.
    const ServiceBlock* block(size_t index) const {
        return mBlocks[index].load(std::memory_order_acquire);
    }

    // Lives in the shard because its address stays registered from begin to end, across the whole
    // call.
    android::binder::SectionNameCatch nameCatch;

  private:
    // Service indexes stay below kMaxServices because MethodStats::service refuses to create more.
    std::atomic<ServiceBlock*> mBlocks[kMaxServices] = {};
};

// Each power of two is split into four equal parts. 7000 ns lies in octave 12, and 7000 >> 10 is
// 6, whose low two bits give quarter 2, the range from 6144 to 7167. The first test also keeps 0
// away from __builtin_clzll, which is undefined for it.
size_t MethodStats::bucketOf(uint64_t ns) {
    if (ns < (uint64_t{1} << kFirstOctave)) return 0;
    const unsigned octave = 63 - static_cast<unsigned>(__builtin_clzll(ns));
    if (octave >= kFirstOctave + kOctaves) return kBuckets - 1;
    const unsigned quarter = static_cast<unsigned>(ns >> (octave - 2)) & 3;
    return 1 + (octave - kFirstOctave) * 4 + quarter;
}

// The inverse of bucketOf, giving the first value past the bucket: octave 12, quarter 2 gives (5 +
// 2) << 10 = 7168. The last bucket has no upper edge.
uint64_t MethodStats::bucketTop(size_t b) {
    if (b == 0) return uint64_t{1} << kFirstOctave;
    if (b >= kBuckets - 1) return UINT64_MAX;
    const unsigned octave = kFirstOctave + static_cast<unsigned>((b - 1) / 4);
    const uint64_t quarter = (b - 1) % 4;
    return (5 + quarter) << (octave - 2);
}

MethodStats::Lease::~Lease() {
    if (mShard) mStats.giveBack(mShard);
}

// Takes a shard only when first asked, so a thread whose calls are not measured holds none. May
// return null; a later call then tries again.
MethodStats::Shard* MethodStats::Lease::shard() {
    if (!mShard) mShard = mStats.takeShard();
    return mShard;
}

MethodStats::MethodStats(const Settings& settings) : mSettings(settings) {}
// Defined here, where Service and Shard are complete types and can be destroyed.
MethodStats::~MethodStats() = default;

// Finds or creates the service of that name. The object stays put when mServices grows, as the
// vector holds pointers, so callers may keep the result. Null once kMaxServices exist, which begin
// takes as "do not measure".
MethodStats::Service* MethodStats::service(const std::string& name) {
    MutexLock lock(mLock);
    for (const auto& s : mServices) {
        if (s->name() == name) return s.get();
    }
    if (mServices.size() >= kMaxServices) return nullptr;
    // The index is the size before the push, so it matches the position and is not used twice.
    mServices.push_back(std::make_unique<Service>(name, mServices.size()));
    return mServices.back().get();
}

// A returned shard is handed out again with its figures intact: they still belong to the totals,
// and the next thread adds to them. mShards owns the shards; mFreeShards only points at the idle
// ones.
MethodStats::Shard* MethodStats::takeShard() {
    MutexLock lock(mLock);
    if (!mFreeShards.empty()) {
        Shard* shard = mFreeShards.back();
        mFreeShards.pop_back();
        return shard;
    }
    auto shard = std::unique_ptr<Shard>(new (std::nothrow) Shard());
    if (!shard) return nullptr;
    mShards.push_back(std::move(shard));
    return mShards.back().get();
}

void MethodStats::giveBack(Shard* shard) {
    MutexLock lock(mLock);
    mFreeShards.push_back(shard);
}

// Returns an inert Call, with service null, when there is nothing to measure. service is set only
// once a shard is in hand, so a Call with a service also has a shard.
MethodStats::Call MethodStats::begin(Lease& lease, Service* service, uint32_t code) {
    Call call;
    if (!service || !mSettings.methodStats()) return call;
    call.shard = lease.shard();
    if (!call.shard) return call;
    call.service = service;
    call.code = code;
    call.row = service->find(code);
    if (call.row == 0 || !service->named(call.row)) {
        // Only calls whose row is missing or unnamed pay for catching the section name; end must
        // undo the registration.
        android::binder::catchFirstSectionName(&call.shard->nameCatch);
        call.catching = true;
    }
    // Taken last, so the lookup and the possible allocation of a shard are not counted as the
    // method's time.
    call.start = nowNs();
    return call;
}

// Must run on the thread that ran begin, while its lease still holds the shard.
void MethodStats::end(const Call& call, status_t status, const Parcel& reply, int64_t ended) {
    if (!call.service) return;
    const int64_t took = ended - call.start;
    Service& service = *call.service;
    size_t row = call.row;
    // A code the service does not know gets no row, so a caller trying many codes cannot use up
    // the table; those calls go to row 0.
    if (row == 0 && status != android::UNKNOWN_TRANSACTION) row = service.claim(call.code);
    if (call.catching) {
        // Unregistered whether or not a name was caught, before later sections on this thread can
        // write into the shard.
        android::binder::catchFirstSectionName(nullptr);
        const android::binder::SectionNameCatch& caught = call.shard->nameCatch;
        if (caught.caught && row != 0) {
            const std::string_view method =
                    methodOfSection(std::string_view(caught.name, caught.size));
            if (!method.empty()) service.name(row, method);
        }
    }
    // A clock reading before the start counts as 0 rather than wrapping to a huge unsigned time.
    count(*call.shard, service, row, classifyCall(call.code, status, reply),
          took > 0 ? static_cast<uint64_t>(took) : 0);
}

// For a call whose duration is already known: the same row rules as end, but without catching a
// name.
void MethodStats::record(Shard& shard, Service& service, uint32_t code, status_t status,
                         const Parcel& reply, uint64_t ns) {
    size_t row = service.find(code);
    if (row == 0 && status != android::UNKNOWN_TRANSACTION) row = service.claim(code);
    count(shard, service, row, classifyCall(code, status, reply), ns);
}

void MethodStats::count(Shard& shard, const Service& service, size_t row, CallError error,
                        uint64_t ns) {
    ServiceBlock* block = shard.blockFor(service);
    // Without memory for the block the call goes uncounted; the call itself is not affected.
    if (!block) return;
    RowCounters& counters = block->rows[row];
    const uint64_t epoch = service.epoch();
    if (counters.epoch.load(std::memory_order_relaxed) != epoch) {
        // Reset since this thread last recorded this code: its figures start afresh, and count
        // again once they carry the new epoch.
        counters.zero();
        // Release puts the zeroes before the new epoch, so a reader that finds the epoch current
        // does not add figures from before the reset.
        counters.epoch.store(epoch, std::memory_order_release);
    }
    add(counters.buckets[bucketOf(ns)], 1);
    if (ns > counters.maxNs.load(std::memory_order_relaxed)) {
        counters.maxNs.store(ns, std::memory_order_relaxed);
    }
    // CallError::kNone has no counter, so the classes are shifted down by one; readLocked applies
    // the same shift.
    if (error != CallError::kNone) add(counters.errors[static_cast<size_t>(error) - 1], 1);
    add(counters.calls, 1);
}

// Needs mLock, which keeps the list of shards and the epoch still. Threads go on counting
// meanwhile, so the sums may be slightly apart from one another.
ServiceMethodStats MethodStats::readLocked(const Service& service) {
    struct Totals {
        uint64_t calls = 0;
        uint64_t errors[kErrorClasses] = {};
        uint64_t maxNs = 0;
        uint64_t buckets[kBuckets] = {};
    };
    std::vector<Totals> totals(kCodeRows);
    const uint64_t epoch = service.epoch();
    for (const auto& shard : mShards) {
        const ServiceBlock* block = shard->block(service.index());
        if (!block) continue;
        for (size_t r = 0; r < kCodeRows; ++r) {
            const RowCounters& from = block->rows[r];
            // A row with another epoch was last written before a reset. Its owner clears it at its
            // next call, so until then it is passed over here.
            if (from.epoch.load(std::memory_order_acquire) != epoch) continue;
            Totals& to = totals[r];
            to.calls += from.calls.load(std::memory_order_relaxed);
            for (size_t e = 0; e < kErrorClasses; ++e)
                to.errors[e] += from.errors[e].load(std::memory_order_relaxed);
            to.maxNs = std::max(to.maxNs, from.maxNs.load(std::memory_order_relaxed));
            for (size_t b = 0; b < kBuckets; ++b)
                to.buckets[b] += from.buckets[b].load(std::memory_order_relaxed);
        }
    }
    ServiceMethodStats out;
    out.service = service.name();
    out.enabled = mSettings.methodStats();
    out.window = std::chrono::nanoseconds(std::max<int64_t>(0, nowNs() - service.windowStart()));
    for (size_t r = 0; r < kCodeRows; ++r) {
        const Totals& t = totals[r];
        // Drops unused rows as well as those with no calls since the reset, although such rows
        // keep their code and name.
        if (t.calls == 0) continue;
        MethodCallStats row;
        row.code = r == 0 ? 0 : service.code(r);
        row.method = r == 0 ? std::string() : service.method(r);
        row.calls = t.calls;
        row.transportErrors = t.errors[static_cast<size_t>(CallError::kTransport) - 1];
        row.exceptions = t.errors[static_cast<size_t>(CallError::kException) - 1];
        row.serviceSpecificErrors = t.errors[static_cast<size_t>(CallError::kServiceSpecific) - 1];
        // The buckets are counted apart from the calls: their own total keeps the percentiles
        // consistent while a call is being added.
        uint64_t inBuckets = 0;
        for (uint64_t b : t.buckets)
            inBuckets += b;
        row.p50 = std::chrono::nanoseconds(percentile(t.buckets, inBuckets, 50, t.maxNs));
        row.p99 = std::chrono::nanoseconds(percentile(t.buckets, inBuckets, 99, t.maxNs));
        row.max = std::chrono::nanoseconds(t.maxNs);
        out.methods.push_back(std::move(row));
    }
    // Rows lie in hash order; sorting by code gives a stable listing, with the shared row 0 first
    // as code 0.
    std::sort(out.methods.begin(), out.methods.end(),
              [](const MethodCallStats& a, const MethodCallStats& b) { return a.code < b.code; });
    return out;
}

void MethodStats::resetLocked(Service& service) {
    service.restart();
}

std::vector<ServiceMethodStats> MethodStats::read() {
    MutexLock lock(mLock);
    std::vector<ServiceMethodStats> out;
    for (const auto& service : mServices)
        out.push_back(readLocked(*service));
    return out;
}

void MethodStats::resetAll() {
    MutexLock lock(mLock);
    for (const auto& service : mServices)
        resetLocked(*service);
}

// Checks the request first, then the right to reset, then whether figures exist, so a refused
// reset changes nothing. Reading alone is open to any caller uid.
status_t MethodStats::answer(Service* service, const Parcel& request, Parcel* reply, uid_t caller,
                             const android::host::TransportStats& transport) {
    int32_t what = -1;
    if (request.dataSize() != sizeof(what) || request.readInt32(&what) != OK ||
        (what != kStatsRead && what != kStatsReadAndReset)) {
        return android::BAD_VALUE;
    }
    // Starting the figures afresh takes them from everyone else who reads them.
    if (what == kStatsReadAndReset && caller != ::geteuid() && caller != 0) {
        return android::PERMISSION_DENIED;
    }
    // A service past kMaxServices keeps no figures.
    if (!service) return android::NAME_NOT_FOUND;
    ServiceMethodStats table;
    {
        // Reading and resetting in one hold keeps another reader or reset from coming between
        // them. The reply is written after unlocking, so parcel work does not hold up threads that
        // need a shard.
        MutexLock lock(mLock);
        table = readLocked(*service);
        if (what == kStatsReadAndReset) resetLocked(*service);
    }
    table.transport = transport;
    return writeMethodStats(table, reply);
}

// Held across the fork so that the child does not inherit the lists halfway through a change. The
// parent must then call forkParent and the child abandonInChild, or mLock stays locked in that
// process.
void MethodStats::forkPrepare() {
    mLock.lock();
}

void MethodStats::forkParent() {
    mLock.unlock();
}

void MethodStats::abandonInChild() {
    mLock.unlock();
}

// Writes the format, switch, name, window and row count, then the rows, then the transport
// counters. After the first failure no further write is tried, and its status is returned.
status_t writeMethodStats(const ServiceMethodStats& table, Parcel* reply) {
    const auto int64 = [](uint64_t value) {
        // Counters above INT64_MAX are capped, because a negative number would make
        // readMethodStats refuse the whole table.
        return static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX));
    };
    status_t st = reply->writeInt32(kStatsFormat);
    if (st == OK) st = reply->writeInt32(table.enabled ? 1 : 0);
    if (st == OK) st = reply->writeUtf8AsUtf16(table.service);
    if (st == OK) st = reply->writeInt64(table.window.count());
    if (st == OK) st = reply->writeInt32(static_cast<int32_t>(table.methods.size()));
    for (const MethodCallStats& row : table.methods) {
        if (st == OK) st = reply->writeInt32(static_cast<int32_t>(row.code));
        if (st == OK) st = reply->writeUtf8AsUtf16(row.method);
        for (uint64_t value :
             {row.calls, row.transportErrors, row.exceptions, row.serviceSpecificErrors}) {
            if (st == OK) st = reply->writeInt64(int64(value));
        }
        for (std::chrono::nanoseconds value : {row.p50, row.p99, row.max}) {
            if (st == OK) st = reply->writeInt64(value.count());
        }
    }
    for (const android::host::TransportStatsField& field : android::host::transportStatsFields()) {
        if (st == OK) st = reply->writeInt64(int64(table.transport.*field.value));
    }
    return st;
}

// Takes nothing in the reply on trust: each field is checked as it is read, and a failure resets
// *out, so the caller does not see half a table.
status_t readMethodStats(const Parcel& reply, ServiceMethodStats* out) {
    *out = ServiceMethodStats();
    const auto fail = [&] {
        *out = ServiceMethodStats();
        return android::BAD_VALUE;
    };
    // Rewinds, so the result does not depend on how much of the reply was read before.
    reply.setDataPosition(0);
    int32_t format = 0, enabled = 0, rows = 0;
    int64_t window = 0;
    if (reply.readInt32(&format) != OK || format != kStatsFormat) return fail();
    if (reply.readInt32(&enabled) != OK || (enabled != 0 && enabled != 1)) return fail();
    ServiceFiles files;
    if (reply.readUtf8FromUtf16(&out->service) != OK || !serviceFiles(out->service, &files)) {
        return fail();
    }
    if (reply.readInt64(&window) != OK || window < 0) return fail();
    // The count is bounded before the loop, so a bad number cannot make it build an endless list;
    // the sign is tested before the cast.
    if (reply.readInt32(&rows) != OK || rows < 0 ||
        static_cast<size_t>(rows) > MethodStats::kCodeRows) {
        return fail();
    }
    out->enabled = enabled == 1;
    out->window = std::chrono::nanoseconds(window);
    for (int32_t i = 0; i < rows; ++i) {
        MethodCallStats row;
        int32_t code = 0;
        if (reply.readInt32(&code) != OK) return fail();
        row.code = static_cast<uint32_t>(code);
        // Names are identifiers, or empty while unknown.
        if (reply.readUtf8FromUtf16(&row.method) != OK ||
            row.method.size() > MethodStats::kMaxMethodName ||
            (!row.method.empty() && !isIdentifier(row.method))) {
            return fail();
        }
        // Four counts and then p50, p99 and max, in the order writeMethodStats sends them; a
        // negative one fails the table.
        int64_t values[7] = {};
        for (int64_t& value : values) {
            if (reply.readInt64(&value) != OK || value < 0) return fail();
        }
        row.calls = static_cast<uint64_t>(values[0]);
        row.transportErrors = static_cast<uint64_t>(values[1]);
        row.exceptions = static_cast<uint64_t>(values[2]);
        row.serviceSpecificErrors = static_cast<uint64_t>(values[3]);
        row.p50 = std::chrono::nanoseconds(values[4]);
        row.p99 = std::chrono::nanoseconds(values[5]);
        row.max = std::chrono::nanoseconds(values[6]);
        out->methods.push_back(std::move(row));
    }
    // No field names are sent, so values are matched to counters purely by their place in
    // transportStatsFields.
    for (const android::host::TransportStatsField& field : android::host::transportStatsFields()) {
        int64_t value = 0;
        if (reply.readInt64(&value) != OK || value < 0) return fail();
        out->transport.*field.value = static_cast<uint64_t>(value);
    }
    return OK;
}

}  // namespace binderhost
