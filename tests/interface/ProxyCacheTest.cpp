// The proxy's version and hash cache against a scripted remote: one fetch per success, retries
// after failures, the sentinel values, and many threads on one fresh proxy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DefaultImplTest.h"
#include "InterfaceTestSupport.h"

namespace zvtest {
namespace {

using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::UNKNOWN_TRANSACTION;

constexpr uint32_t kVersionCode = BnZvChipSrvTovra::TRANSACTION_getInterfaceVersion;
constexpr uint32_t kHashCode = BnZvChipSrvTovra::TRANSACTION_getInterfaceHash;

Bytes versionReply(int32_t version) {
    return bytesWritten([=](Parcel& p) {
        writeOkHeader(p);
        (void)p.writeInt32(version);
    });
}

Bytes hashReply(const std::string& hash) {
    return bytesWritten([&](Parcel& p) {
        writeOkHeader(p);
        (void)p.writeUtf8AsUtf16(hash);
    });
}

// The two queries side by side; results as text so one table serves both.
struct Query {
    const char* name;
    uint32_t code;
    std::string (*ask)(IZvChipSrvTovra&);
    std::string unfetched;
    Bytes (*replyFor)(const std::string& value);
};

const Query kQueries[] = {
        {"version", kVersionCode,
         [](IZvChipSrvTovra& i) { return std::to_string(i.getInterfaceVersion()); }, "-1",
         [](const std::string& v) { return versionReply(std::stoi(v)); }},
        {"hash", kHashCode, [](IZvChipSrvTovra& i) { return i.getInterfaceHash(); }, "-1",
         [](const std::string& v) { return hashReply(v); }},
};

class ProxyCache : public DefaultImplTest {
  protected:
    sp<ScriptedRemote> remote = sp<ScriptedRemote>::make(answerWith(UNKNOWN_TRANSACTION));
    sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);
};

TEST_F(ProxyCache, ASuccessfulFetchIsOneUnmarkedTokenOnlyTransaction) {
    for (const Query& q : kQueries) {
        SCOPED_TRACE(q.name);
        auto remote = sp<ScriptedRemote>::make(answerWith(OK, q.replyFor("7")));
        sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);

        EXPECT_EQ(q.ask(*proxy), "7");
        EXPECT_EQ(q.ask(*proxy), "7");
        const auto calls = remote->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, q.code);
        EXPECT_EQ(calls[0].flags, 0u);
        EXPECT_EQ(calls[0].markedFor, nullptr);
        EXPECT_EQ(calls[0].request, tokenBytes());
    }
}

TEST_F(ProxyCache, TheTwoCachesAreIndependent) {
    remote->setScript([](uint32_t code, const Parcel&, Parcel* reply) {
        const Bytes bytes = code == kVersionCode ? versionReply(3) : hashReply("h");
        return reply->setData(bytes.data(), bytes.size());
    });
    EXPECT_EQ(proxy->getInterfaceVersion(), 3);
    ASSERT_EQ(remote->callCount(), 1u);
    EXPECT_EQ(proxy->getInterfaceHash(), "h");
    EXPECT_EQ(proxy->getInterfaceVersion(), 3);
    const auto calls = remote->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].code, kHashCode);
}

TEST_F(ProxyCache, AFailedFetchAnswersTheSentinelAndIsRetried) {
    // Registered, yet never consulted by the queries.
    auto fallback = sp<RecordingService>::make();
    ASSERT_TRUE(IZvChipSrvTovra::setDefaultImpl(fallback));
    const struct {
        const char* what;
        ScriptedRemote::Script script;
    } failures[] = {
            {"unknown transaction", answerWith(UNKNOWN_TRANSACTION)},
            {"dead remote", answerWith(DEAD_OBJECT)},
            {"unreadable header", answerWith(OK)},
            {"remote exception", answerWith(OK, bytesWritten([](Parcel& p) {
                                                (void)Status::fromExceptionCode(Status::EX_SECURITY,
                                                                                "denied")
                                                        .writeToParcel(&p);
                                                (void)p.writeInt32(7);
                                            }))},
    };
    for (const auto& failure : failures) {
        for (const Query& q : kQueries) {
            SCOPED_TRACE(std::string(q.name) + " with " + failure.what);
            auto remote = sp<ScriptedRemote>::make(failure.script);
            sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);

            EXPECT_EQ(q.ask(*proxy), q.unfetched);
            EXPECT_EQ(q.ask(*proxy), q.unfetched);
            EXPECT_EQ(remote->callCount(), 2u);

            remote->setScript(answerWith(OK, q.replyFor("5")));
            EXPECT_EQ(q.ask(*proxy), "5");
            EXPECT_EQ(q.ask(*proxy), "5");
            EXPECT_EQ(remote->callCount(), 3u);
        }
    }
    EXPECT_TRUE(fallback->calls.empty());
}

TEST_F(ProxyCache, ARemoteAnsweringTheSentinelIsAskedAgain) {
    for (const Query& q : kQueries) {
        SCOPED_TRACE(q.name);
        auto remote = sp<ScriptedRemote>::make(answerWith(OK, q.replyFor(q.unfetched)));
        sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(q.ask(*proxy), q.unfetched);
        EXPECT_EQ(remote->callCount(), 3u);
    }
}

TEST_F(ProxyCache, AnEmptyHashIsCached) {
    remote->setScript(answerWith(OK, hashReply("")));
    EXPECT_EQ(proxy->getInterfaceHash(), "");
    EXPECT_EQ(proxy->getInterfaceHash(), "");
    EXPECT_EQ(remote->callCount(), 1u);
}

// An OK header without the value: the version takes what the unchecked read yields (0) and
// keeps it; the hash read leaves "-1", so the hash is asked for again.
TEST_F(ProxyCache, AnOkHeaderWithoutTheValue) {
    remote->setScript(answerWith(OK, bytesWritten(writeOkHeader)));
    EXPECT_EQ(proxy->getInterfaceVersion(), 0);
    EXPECT_EQ(proxy->getInterfaceVersion(), 0);
    EXPECT_EQ(remote->callCount(), 1u);

    EXPECT_EQ(proxy->getInterfaceHash(), "-1");
    EXPECT_EQ(proxy->getInterfaceHash(), "-1");
    EXPECT_EQ(remote->callCount(), 3u);
}

TEST_F(ProxyCache, TheReturnedHashIsTheCallersCopy) {
    remote->setScript(answerWith(OK, hashReply("abc")));
    std::string first = proxy->getInterfaceHash();
    first += "-changed";
    EXPECT_EQ(proxy->getInterfaceHash(), "abc");
}

TEST_F(ProxyCache, AFailingTokenWriteStillTransacts) {
    for (const Query& q : kQueries) {
        SCOPED_TRACE(q.name);
        auto remote = sp<ScriptedRemote>::make(answerWith(OK, q.replyFor("4")));
        sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);
        {
            Parcel::ScopedWriteLimit failing(0);
            EXPECT_EQ(q.ask(*proxy), "4");
        }
        const auto calls = remote->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].request.empty());
    }
}

// Counts threads that arrive, and lets others wait until a number of them has.
class Arrivals {
  public:
    void arrive() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            ++mCount;
        }
        mChanged.notify_all();
    }
    // False when they have not all arrived within a generous deadline.
    bool waitFor(int count) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mCount >= count; });
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mCount = 0;
};

TEST_F(ProxyCache, ManyThreadsOnAFreshProxyShareOneHashFetchAndEachFetchTheVersion) {
    constexpr int kThreads = 16;
    Arrivals started;   // threads released by the gate
    Arrivals calling;   // threads about to ask for the hash
    Arrivals fetching;  // threads whose version fetch has reached the remote
    // The hash fetch stays in flight until every thread is about to ask, so that they all find
    // it under way. Each version fetch stays in flight until every thread's has arrived, so
    // that every thread finds the version unfetched and asks: the version takes no lock.
    remote->setScript([&](uint32_t code, const Parcel&, Parcel* reply) {
        if (code == kHashCode) {
            EXPECT_TRUE(calling.waitFor(kThreads));
        } else {
            fetching.arrive();
            EXPECT_TRUE(fetching.waitFor(kThreads)) << "version fetches wait for each other";
        }
        const Bytes bytes = code == kVersionCode ? versionReply(2) : hashReply(ZV_DEFINITION_HASH);
        return reply->setData(bytes.data(), bytes.size());
    });

    std::vector<std::string> hashes(kThreads);
    std::vector<int32_t> versions(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.arrive();
            EXPECT_TRUE(started.waitFor(kThreads));
            calling.arrive();
            hashes[t] = proxy->getInterfaceHash();
            versions[t] = proxy->getInterfaceVersion();
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    size_t hashFetches = 0;
    size_t versionFetches = 0;
    for (const auto& call : remote->calls()) {
        (call.code == kHashCode ? hashFetches : versionFetches)++;
    }
    EXPECT_EQ(hashFetches, 1u);
    EXPECT_EQ(versionFetches, static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(hashes[t], ZV_DEFINITION_HASH);
        EXPECT_EQ(versions[t], 2);
    }
    // Fetched once each, both are answered from the cache from now on.
    EXPECT_EQ(proxy->getInterfaceVersion(), 2);
    EXPECT_EQ(proxy->getInterfaceHash(), ZV_DEFINITION_HASH);
    EXPECT_EQ(remote->calls().size(), static_cast<size_t>(kThreads) + 1);
}

}  // namespace
}  // namespace zvtest
