// The per-method statistics on their own: how calls are classified, where the percentiles fall in
// the buckets, which codes get rows, how names are learnt from a stub's trace section, resets
// while threads record, and the meta transaction's table against hostile bytes. Built against a
// static copy of the platform, as MethodStats is internal.
#include "MethodStats.h"

#include <unistd.h>

#include <functional>
#include <thread>

#include <binder/Status.h>
#include <binder/Trace.h>
#include <gtest/gtest.h>

#include "Hex.h"

namespace transport_test {
namespace {

using android::OK;
using android::Parcel;
using android::binder::Status;
using android::host::MethodCallStats;
using android::host::ServiceMethodStats;
using binderhost::CallError;
using binderhost::MethodStats;

constexpr uint32_t kCode = 5;
const char* const kServiceName = "binderhost.test.IStats/default";

// A parcel of the bytes written as hex.
struct Bytes {
    explicit Bytes(const std::string& hex) {
        const std::vector<uint8_t> bytes = zvtest::fromHex(hex);
        parcel.setData(bytes.data(), bytes.size());
    }
    Parcel parcel;
};

// A reply of exception code `exception` (EX_NONE: an OK reply).
struct Reply {
    explicit Reply(int32_t exception) { EXPECT_EQ(parcel.writeInt32(exception), OK); }
    Parcel parcel;
};

class MethodStatsTest : public ::testing::Test {
  protected:
    MethodStatsTest() : mStats(mSettings), mLease(mStats) {}

    MethodStats::Service& service() {
        MethodStats::Service* s = mStats.service(kServiceName);
        EXPECT_NE(s, nullptr);
        return *s;
    }
    void record(uint32_t code, uint64_t ns, android::status_t status = OK,
                int32_t exception = Status::EX_NONE) {
        mStats.record(*mLease.shard(), service(), code, status, Reply(exception).parcel, ns);
    }
    // The one service's rows.
    std::vector<MethodCallStats> rows() {
        const std::vector<ServiceMethodStats> all = mStats.read();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? std::vector<MethodCallStats>() : all[0].methods;
    }

    binderhost::Settings mSettings;
    MethodStats mStats;
    MethodStats::Lease mLease;
};

TEST(MethodStatsClassifyTest, EachReplyCountsInItsClass) {
    constexpr uint32_t kPing = android::IBinder::PING_TRANSACTION;
    struct Case {
        const char* what;
        uint32_t code;
        android::status_t status;
        const char* reply;
        CallError expected;
    };
    const Case cases[] = {
            {"OK", kCode, OK, "00000000 07000000", CallError::kNone},
            {"service-specific", kCode, OK, "f8ffffff 00000000 00000000 2a000000",
             CallError::kServiceSpecific},
            {"an exception", kCode, OK, "fdffffff ffffffff 00000000", CallError::kException},
            {"a refused request", kCode, android::BAD_TYPE, "", CallError::kTransport},
            {"a transport error whatever the reply", kCode, android::DEAD_OBJECT, "f8ffffff",
             CallError::kTransport},
            {"a reply header, then no exception", kCode, OK, "80ffffff 08000000 00000000",
             CallError::kNone},
            {"a noted header, then service-specific", kCode, OK,
             "81ffffff 08000000 00000000 f8ffffff", CallError::kServiceSpecific},
            {"a noted header that runs past the reply", kCode, OK, "81ffffff 40000000",
             CallError::kNone},
            {"a noted header of a negative size", kCode, OK, "81ffffff fcffffff f8ffffff",
             CallError::kNone},
            {"an empty reply has no header", kCode, OK, "", CallError::kNone},
            {"the highest call code", android::IBinder::LAST_CALL_TRANSACTION, OK, "f8ffffff",
             CallError::kServiceSpecific},
            {"a platform code's reply is no status header", kPing, OK, "f8ffffff",
             CallError::kNone},
            {"code 0 is outside the call range", 0, OK, "fdffffff", CallError::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(binderhost::classifyCall(c.code, c.status, Bytes(c.reply).parcel), c.expected);
    }
}

TEST(MethodStatsSectionTest, TheMethodComesFromAStubsServerSectionOnly) {
    const std::pair<const char*, const char*> cases[] = {
            {"AIDL::cpp::IZvChipSrvTovra::tovraMsgExchange::cppServer", "tovraMsgExchange"},
            {"AIDL::ndk::a.b.IFoo::bar_2::ndkServer", "bar_2"},
            {"AIDL::cpp::IZvChipSrvTovra::tovraMsgExchange::cppClient", ""},
            {"AIDL::cpp::tovraMsgExchange::cppServer", ""},  // no interface
            {"AIDL::IZvChipSrvTovra::cppServer", ""},
            {"AIDL::cpp::IFoo::::cppServer", ""},
            {"AIDL::cpp::IFoo::has space::cppServer", ""},
            {"binder transaction", ""},
            {"", ""},
    };
    for (const auto& [section, method] : cases) {
        SCOPED_TRACE(section);
        EXPECT_EQ(binderhost::methodOfSection(section), method);
    }
    const std::string longName(MethodStats::kMaxMethodName + 1, 'm');
    EXPECT_EQ(binderhost::methodOfSection("AIDL::cpp::IFoo::" + longName + "::cppServer"), "");
}

TEST(MethodStatsBucketTest, EveryValueFallsInsideItsBucket) {
    for (uint64_t ns : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{79}, uint64_t{80},
                        uint64_t{1000}, uint64_t{123456789}, (uint64_t{1} << 36) - 1}) {
        SCOPED_TRACE(ns);
        const size_t b = MethodStats::bucketOf(ns);
        EXPECT_LT(ns, MethodStats::bucketTop(b));
        if (b > 0) {
            EXPECT_GE(ns, MethodStats::bucketTop(b - 1));
            // Four buckets a doubling: the top is at most a quarter above the bottom.
            EXPECT_LE(MethodStats::bucketTop(b), MethodStats::bucketTop(b - 1) * 5 / 4);
        }
    }
    EXPECT_EQ(MethodStats::bucketOf(uint64_t{1} << 36), MethodStats::kBuckets - 1);
    EXPECT_EQ(MethodStats::bucketOf(UINT64_MAX), MethodStats::kBuckets - 1);
}

TEST_F(MethodStatsTest, PercentilesAreTheTopsOfTheirBucketsAndNeverAboveTheMax) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, int>> calls;  // duration, how many
        uint64_t p50, p99, max;
    };
    const Case cases[] = {
            // 1000 ns lies in [896, 1024); 1 ms in [917504, 1048576), above the max.
            {"a slow tail beyond p99", {{1000, 98}, {1000000, 2}}, 1024, 1000000, 1000000},
            {"one slow call in a hundred is p99", {{1000, 99}, {1000000, 1}}, 1024, 1024, 1000000},
            {"a single call is its own max", {{1000, 1}}, 1000, 1000, 1000},
            {"below the first bucket", {{10, 3}}, 10, 10, 10},
            {"past the last bucket",
             {{uint64_t{1} << 40, 1}},
             uint64_t{1} << 40,
             uint64_t{1} << 40,
             uint64_t{1} << 40},
    };
    uint32_t code = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [ns, times] : c.calls) {
            for (int i = 0; i < times; ++i)
                record(code, ns);
        }
        bool found = false;
        for (const MethodCallStats& row : rows()) {
            if (row.code != code) continue;
            found = true;
            EXPECT_EQ(row.p50.count(), static_cast<int64_t>(c.p50));
            EXPECT_EQ(row.p99.count(), static_cast<int64_t>(c.p99));
            EXPECT_EQ(row.max.count(), static_cast<int64_t>(c.max));
        }
        EXPECT_TRUE(found);
        ++code;
    }
}

TEST_F(MethodStatsTest, UnknownCodesAndCodesPastTheRowsShareRowZero) {
    // Made-up codes that the binder does not know get no row.
    for (uint32_t code = 1000; code < 1100; ++code)
        record(code, 100, android::UNKNOWN_TRANSACTION);
    // Known codes get one each, while there are rows.
    const uint32_t known = MethodStats::kCodeRows - 1 + 3;
    for (uint32_t code = 1; code <= known; ++code)
        record(code, 100);
    record(android::IBinder::PING_TRANSACTION, 100);  // past the rows too
    const std::vector<MethodCallStats> all = rows();
    ASSERT_EQ(all.size(), MethodStats::kCodeRows);
    EXPECT_EQ(all[0].code, 0u);
    EXPECT_EQ(all[0].calls, 100u + 3u + 1u);
    EXPECT_EQ(all[0].transportErrors, 100u);
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].calls, 1u) << all[i].code;
        EXPECT_LE(all[i].code, known);
    }
}

TEST_F(MethodStatsTest, APlatformCodeIsNamedAtOnceAndAMethodByTheFirstServerSection) {
    const auto serve = [&](uint32_t code, std::vector<const char*> sections,
                           android::status_t status = OK) {
        const MethodStats::Call call = mStats.begin(mLease, &service(), code);
        for (const char* section : sections) {
            android::binder::atrace_begin(ATRACE_TAG_AIDL, section);
            android::binder::atrace_end(ATRACE_TAG_AIDL);
        }
        mStats.end(call, status, Reply(Status::EX_NONE).parcel, binderhost::nowNs());
    };
    const auto method = [&](uint32_t code) {
        for (const MethodCallStats& row : rows()) {
            if (row.code == code) return row.method;
        }
        return std::string("(no row)");
    };
    serve(android::IBinder::PING_TRANSACTION, {});
    EXPECT_EQ(method(android::IBinder::PING_TRANSACTION), "pingBinder");

    // A call refused before the stub opened its section names nothing; the next one does.
    serve(kCode, {}, android::BAD_TYPE);
    EXPECT_EQ(method(kCode), "");
    // Only the first section of the call is looked at: here it is not the stub's.
    serve(kCode, {"lock wait", "AIDL::cpp::IFoo::late::cppServer"});
    EXPECT_EQ(method(kCode), "");
    serve(kCode, {"AIDL::cpp::IFoo::bar::cppServer", "AIDL::cpp::IFoo::inner::cppServer"});
    EXPECT_EQ(method(kCode), "bar");
    // Named once: the name stays.
    serve(kCode, {"AIDL::cpp::IFoo::other::cppServer"});
    EXPECT_EQ(method(kCode), "bar");

    // A section that another thread begins meanwhile is not this call's.
    const MethodStats::Call call = mStats.begin(mLease, &service(), kCode + 1);
    std::thread other([] {
        android::binder::atrace_begin(ATRACE_TAG_AIDL, "AIDL::cpp::IFoo::elsewhere::cppServer");
        android::binder::atrace_end(ATRACE_TAG_AIDL);
    });
    other.join();
    mStats.end(call, OK, Reply(Status::EX_NONE).parcel, binderhost::nowNs());
    EXPECT_EQ(method(kCode + 1), "");
}

TEST_F(MethodStatsTest, OffRecordsNothing) {
    mSettings.setMethodStats(false);
    const MethodStats::Call call = mStats.begin(mLease, &service(), kCode);
    mStats.end(call, OK, Reply(Status::EX_NONE).parcel, binderhost::nowNs());
    const std::vector<ServiceMethodStats> all = mStats.read();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].enabled);
    EXPECT_TRUE(all[0].methods.empty());
}

TEST_F(MethodStatsTest, ThreadsRecordingWhileOthersReadAndResetKeepEveryFigureWhole) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 20000;
    MethodStats::Service& s = service();
    // Each thread records kCalls, a quarter of them transport errors, each taking 1000 + its
    // number ns; `during` runs on this thread meanwhile.
    const auto recordWhile = [&](const std::function<void()>& during) {
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                MethodStats::Lease lease(mStats);
                for (int i = 0; i < kCalls; ++i) {
                    mStats.record(*lease.shard(), s, kCode, i % 4 == 0 ? android::BAD_VALUE : OK,
                                  Reply(Status::EX_NONE).parcel, 1000 + static_cast<uint64_t>(t));
                }
                done.fetch_add(1);
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (done.load() < kThreads && std::chrono::steady_clock::now() < deadline)
            during();
        for (std::thread& t : threads)
            t.join();
    };

    // Read while they record, the figures only grow; once they are done, they are exact.
    uint64_t seen = 0;
    recordWhile([&] {
        for (const MethodCallStats& row : rows()) {
            EXPECT_GE(row.calls, seen);
            EXPECT_LE(row.transportErrors, row.calls);
            seen = row.calls;
        }
    });
    std::vector<MethodCallStats> all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].calls, static_cast<uint64_t>(kThreads * kCalls));
    EXPECT_EQ(all[0].transportErrors, static_cast<uint64_t>(kThreads * kCalls / 4));
    EXPECT_EQ(all[0].max.count(), 1000 + kThreads - 1);

    // Reset while they record: what is left counts only calls made after a reset.
    mStats.resetAll();
    recordWhile([&] { mStats.resetAll(); });
    all = rows();
    ASSERT_LE(all.size(), 1u);
    if (!all.empty()) {
        EXPECT_LE(all[0].calls, static_cast<uint64_t>(kThreads * kCalls));
        EXPECT_LE(all[0].transportErrors, all[0].calls);
    }

    // After a reset the shards of threads that are gone count nothing, and one that records
    // again starts from zero.
    mStats.resetAll();
    EXPECT_TRUE(rows().empty());
    std::thread again([&] {
        MethodStats::Lease lease(mStats);
        mStats.record(*lease.shard(), s, kCode, OK, Reply(Status::EX_NONE).parcel, 50);
    });
    again.join();
    all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].calls, 1u);
    EXPECT_EQ(all[0].transportErrors, 0u);
    EXPECT_EQ(all[0].max.count(), 50);
}

TEST_F(MethodStatsTest, TheMetaTransactionReadsResetsAndRefusesWhatItDoesNotKnow) {
    record(kCode, 2000, OK, Status::EX_SERVICE_SPECIFIC);
    const auto request = [](const std::string& hex) { return std::make_unique<Bytes>(hex); };
    const uid_t self = ::geteuid();
    android::host::TransportStats transport;
    transport.connectionsReclaimedStalled = 46;
    transport.bufferedBytesPeak = 4 << 20;
    Parcel reply;
    for (const char* bad : {"", "00000000 00000000", "07000000", "ffffffff"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(mStats.answer(&service(), request(bad)->parcel, &reply, self, transport),
                  android::BAD_VALUE);
    }
    // Starting afresh is the service's own user's to ask for.
    EXPECT_EQ(mStats.answer(&service(), request("01000000")->parcel, &reply, self + 1, transport),
              android::PERMISSION_DENIED);
    EXPECT_EQ(mStats.answer(nullptr, request("00000000")->parcel, &reply, self, transport),
              android::NAME_NOT_FOUND);

    ASSERT_EQ(mStats.answer(&service(), request("01000000")->parcel, &reply, self, transport), OK);
    ServiceMethodStats table;
    ASSERT_EQ(binderhost::readMethodStats(reply, &table), OK);
    // The process's transport counters come with the table.
    EXPECT_EQ(table.transport.connectionsReclaimedStalled, 46u);
    EXPECT_EQ(table.transport.bufferedBytesPeak, uint64_t{4} << 20);
    EXPECT_EQ(table.transport.connectionsAccepted, 0u);
    EXPECT_EQ(table.service, kServiceName);
    EXPECT_TRUE(table.enabled);
    ASSERT_EQ(table.methods.size(), 1u);
    EXPECT_EQ(table.methods[0].code, kCode);
    EXPECT_EQ(table.methods[0].calls, 1u);
    EXPECT_EQ(table.methods[0].serviceSpecificErrors, 1u);
    EXPECT_EQ(table.methods[0].max.count(), 2000);
    // Read, then reset.
    EXPECT_TRUE(rows().empty());
}

TEST(MethodStatsTableTest, TheReaderRefusesATableThatBreaksItsLayout) {
    ServiceMethodStats table;
    table.service = kServiceName;
    table.window = std::chrono::nanoseconds(5);
    MethodCallStats row;
    row.code = 9;
    row.method = "tovraMsgExchange";
    row.calls = 3;
    row.serviceSpecificErrors = 1;
    row.p50 = row.p99 = row.max = std::chrono::nanoseconds(1500);
    table.methods = {row};
    // Every transport counter a value of its own, so that one read into the wrong field shows.
    uint64_t next = 100;
    for (const android::host::TransportStatsField& field : android::host::transportStatsFields())
        table.transport.*field.value = next++;
    Parcel written;
    ASSERT_EQ(binderhost::writeMethodStats(table, &written), OK);
    const std::vector<uint8_t> good(written.data(), written.data() + written.dataSize());

    ServiceMethodStats read;
    ASSERT_EQ(binderhost::readMethodStats(written, &read), OK);
    EXPECT_EQ(read.service, table.service);
    EXPECT_EQ(read.window, table.window);
    ASSERT_EQ(read.methods.size(), 1u);
    EXPECT_EQ(read.methods[0].method, "tovraMsgExchange");
    EXPECT_EQ(read.methods[0].calls, 3u);
    EXPECT_EQ(read.methods[0].serviceSpecificErrors, 1u);
    EXPECT_EQ(read.methods[0].p99, row.p99);
    for (const android::host::TransportStatsField& field : android::host::transportStatsFields())
        EXPECT_EQ(read.transport.*field.value, table.transport.*field.value) << field.name;

    // Offsets in the good table: format 0, enabled 4, service 8, window, row count, then the row:
    // code, method, seven int64; then the transport counters, an int64 each. A String16 is its
    // length word, then its units and a zero unit, padded to 4.
    const auto string16 = [](const std::string& s) { return 4 + ((s.size() + 1) * 2 + 3) / 4 * 4; };
    const size_t serviceEnd = 8 + string16(table.service);
    const size_t rowCount = serviceEnd + 8;
    const size_t method = rowCount + 8;
    const size_t calls = method + string16(row.method);
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;  // written over the good table at `at`
        size_t keep;                 // bytes kept of the table (0: all)
    };
    const Case cases[] = {
            {"another format", 0, {1, 0, 0, 0}, 0},
            {"enabled neither 0 nor 1", 4, {2, 0, 0, 0}, 0},
            {"a service name no service can have", 12, {'/', 0}, 0},
            {"a negative window", serviceEnd, {0, 0, 0, 0, 0, 0, 0, 0x80}, 0},
            {"more rows than a service has", rowCount, {33, 0, 0, 0}, 0},
            {"a negative row count", rowCount, {0xff, 0xff, 0xff, 0xff}, 0},
            {"a method name that is no identifier", method + 4, {' ', 0}, 0},
            {"a negative count", calls, {0, 0, 0, 0, 0, 0, 0, 0x80}, 0},
            {"a row cut short", 0, {}, calls + 7 * 8 - 4},
            {"rows announced but absent", 0, {}, method},
            {"a negative transport counter", good.size() - 8, {0, 0, 0, 0, 0, 0, 0, 0x80}, 0},
            {"the transport counters cut short", 0, {}, good.size() - 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        ASSERT_LE(c.at + c.bytes.size(), bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<ptrdiff_t>(c.at));
        if (c.keep) bytes.resize(c.keep);
        Parcel parcel;
        parcel.setData(bytes.data(), bytes.size());
        ServiceMethodStats out;
        out.service = "left over";
        EXPECT_EQ(binderhost::readMethodStats(parcel, &out), android::BAD_VALUE);
        EXPECT_TRUE(out.service.empty());
        EXPECT_TRUE(out.methods.empty());
    }
}

}  // namespace
}  // namespace transport_test
