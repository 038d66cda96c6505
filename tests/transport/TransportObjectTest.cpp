// Two Transports in one process, made by hand, are independent: each has its own settings,
// counters, connections and threads, and one stops without the other noticing. Built against a
// static copy of the platform, as the Transport is internal.
#include "Transport.h"
#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::OK;
using android::sp;
using binderhost::Transport;

class TransportObjectTest : public TransportTest {
  protected:
    static android::status_t echo(const sp<android::IBinder>& binder, size_t bytes) {
        return TransportTest::echo(binder, std::vector<uint8_t>(bytes, 0x5a));
    }
};

TEST_F(TransportObjectTest, TwoTransportsInOneProcessAreIndependent) {
    Transport serving;
    Transport calling;
    for (Transport* transport : {&serving, &calling}) {
        transport->settings().setDirectoryOverride(mDir.path());
    }
    // A limit of the service's own: the caller's stays the default.
    constexpr size_t kServiceLimit = 1024;
    serving.settings().setTransactionLimit(kServiceLimit);
    binderhost::ServiceFiles files;
    ASSERT_TRUE(binderhost::serviceFiles(std::string("binderhost.test.ITestService/two"), &files));
    ASSERT_EQ(serving.pool().start(), OK);
    ASSERT_EQ(serving.addService(files, sp<HeldEcho>::make()), OK);

    auto lookup = [&](Transport& transport) {
        sp<android::IBinder> binder;
        EXPECT_EQ(transport.binders().lookup(transport.serviceDirectory(), files,
                                             binderhost::Deadline::max(), &binder),
                  OK);
        return binder;
    };
    {
        sp<android::IBinder> binder = lookup(calling);
        ASSERT_TRUE(binder);
        EXPECT_EQ(echo(binder, 8), OK);
        // Sent under the caller's limit, refused under the service's.
        EXPECT_EQ(echo(binder, 2 * kServiceLimit), android::FAILED_TRANSACTION);
        EXPECT_EQ(serving.counters().transactions.load(), 1u);
        EXPECT_EQ(calling.counters().transactions.load(), 0u);
        EXPECT_GT(calling.counters().sends.load(), 0u);
        EXPECT_GE(serving.counters().rejected.load(), 1u);
        // The process's own Transport took no part in any of it.
        EXPECT_EQ(Transport::instance().counters().sends.load(), 0u);
        EXPECT_EQ(Transport::instance().counters().accepted.load(), 0u);
    }

    // The caller stops: the service serves on, for a caller made afresh.
    calling.stop();
    {
        sp<android::IBinder> binder = lookup(calling);
        ASSERT_TRUE(binder);
        EXPECT_EQ(echo(binder, 8), OK);
    }
    // The service stops: its name is free, and its caller finds it gone.
    sp<android::IBinder> binder = lookup(calling);
    ASSERT_TRUE(binder);
    serving.stop();
    EXPECT_EQ(echo(binder, 8), android::DEAD_OBJECT);
    binder = nullptr;  // binders go before the Transport that made them
}

// The lookup cache keeps an entry only while a binder of the name lives: a client that looks up
// many names, one after the other, holds no more than it holds binders.
TEST_F(TransportObjectTest, TheLookupCacheForgetsBindersThatAreGone) {
    Transport serving;
    Transport calling;
    for (Transport* transport : {&serving, &calling}) {
        transport->settings().setDirectoryOverride(mDir.path());
    }
    ASSERT_EQ(serving.pool().start(), OK);
    constexpr int kNames = 40;
    std::vector<binderhost::ServiceFiles> names(kNames);
    for (int i = 0; i < kNames; ++i) {
        ASSERT_TRUE(binderhost::serviceFiles("binderhost.test.ITestService/n" + std::to_string(i),
                                             &names[i]));
        ASSERT_EQ(serving.addService(names[i], sp<HeldEcho>::make()), OK);
    }
    sp<android::IBinder> kept;
    for (int i = 0; i < kNames; ++i) {
        sp<android::IBinder> binder;
        ASSERT_EQ(calling.binders().lookup(calling.serviceDirectory(), names[i],
                                           binderhost::Deadline::max(), &binder),
                  OK);
        EXPECT_EQ(echo(binder, 8), OK);
        if (i == 0) kept = binder;
    }
    EXPECT_EQ(calling.binders().size(), 1u);
    // The one kept is still the one a lookup gives.
    sp<android::IBinder> again;
    ASSERT_EQ(calling.binders().lookup(calling.serviceDirectory(), names[0],
                                       binderhost::Deadline::max(), &again),
              OK);
    EXPECT_EQ(again, kept);
    kept = nullptr;
    again = nullptr;
    EXPECT_EQ(calling.binders().size(), 0u);
}

}  // namespace
}  // namespace transport_test
