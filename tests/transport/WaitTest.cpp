// Waiting for a service: through a service that is stopped, one that is replaced, and the removal
// of the service directory; and the names and directories for which a wait ends at once.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::IBinder;
using android::OK;
using android::sp;
using android::String16;

constexpr const char* kName = "binderhost.test.ITestService/wait";

// Longer than a greeting is waited for by a lookup that is not told otherwise (2 s).
constexpr auto kStoppedFor = std::chrono::seconds(3);

std::future<sp<IBinder>> waitAsync(const String16& name) {
    return std::async(std::launch::async,
                      [name] { return android::defaultServiceManager()->waitForService(name); });
}

// The pid of the process serving `binder`.
int32_t servingPid(const sp<IBinder>& binder) {
    android::Parcel data, reply;
    if (binder->transact(kWhoIsCalling, data, &reply) != OK) return -1;
    reply.readInt32();
    reply.readInt32();
    return reply.readInt32();
}

// Waits until `dir` holds an entry `name` (made now, or already there).
bool waitForEntry(const std::string& dir, const std::string& name) {
    zvtest::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    if (!watch.valid() || ::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE) < 0) {
        return false;
    }
    const std::string path = dir + "/" + name;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    struct stat st;
    while (::lstat(path.c_str(), &st) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
        pollfd p{watch.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        alignas(inotify_event) char events[4096];
        if (::read(watch.get(), events, sizeof(events)) < 0) return false;
    }
    return true;
}

class WaitTest : public TransportTest {};

TEST_F(WaitTest, WaitForServiceOutlastsAStoppedServiceAndReturnsItOnceItGoesOn) {
    auto service = startService(kName);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->suspend());
    auto waiter = waitAsync(String16(kName));
    // Registered, but it cannot greet: the wait goes on however long it stays stopped.
    EXPECT_EQ(waiter.wait_for(kStoppedFor), std::future_status::timeout)
            << "waitForService gave up on a stopped service";
    ASSERT_TRUE(service->resume());
    const sp<IBinder> binder = resultWithinDeadline(waiter, "waitForService");
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
    EXPECT_EQ(servingPid(binder), service->pid());
}

TEST_F(WaitTest, WaitForServiceGoesOnWhenTheStoppedServiceDiesAndFindsItsSuccessor) {
    auto first = startService(kName);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->suspend());
    auto waiter = waitAsync(String16(kName));
    EXPECT_EQ(waiter.wait_for(kStoppedFor), std::future_status::timeout);
    first->kill();
    auto second = startService(kName);
    EXPECT_TRUE(second);  // not ASSERT: the waiter must be let finish
    const sp<IBinder> binder = resultWithinDeadline(waiter, "waitForService");
    ASSERT_TRUE(binder);
    EXPECT_EQ(servingPid(binder), second->pid());
}

TEST_F(WaitTest, WaitForServiceGoesOnThroughTheRemovalOfTheDirectoryAndOfItsParent) {
    // The directory <tmp>/parent/services, made by the waiter's first look.
    const std::string parent = mDir.path() + "/parent";
    const std::string dir = parent + "/services";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    android::host::setServiceDirectory(dir);
    auto waiter = waitAsync(String16(kName));
    ASSERT_TRUE(waitForEntry(parent, "services")) << "the waiter did not make the directory";

    // Both go. The waiter may make the directory again before its parent is gone: then again.
    for (int i = 0; i < 100 && ::access(parent.c_str(), F_OK) == 0; ++i) {
        ::rmdir(dir.c_str());
        ::rmdir(parent.c_str());
    }
    ASSERT_NE(::access(parent.c_str(), F_OK), 0);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Made again, and the service registers there.
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    auto service = ServiceProcess::start({"--dir", dir, "--name", kName});
    EXPECT_TRUE(service && service->waitFor(kNotifyReady));
    const sp<IBinder> binder = resultWithinDeadline(waiter, "waitForService");
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder), OK);
}

TEST_F(WaitTest, WaitForServiceEndsAtOnceWhereNoServiceCanEverBeFound) {
    struct Case {
        const char* what;
        String16 name;
        std::string dir;  // empty: the test's own
    };
    const std::string missingParent = mDir.path() + "/no/such/dir";
    const std::string shared = mDir.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const Case cases[] = {
            {"a name with ..", String16("a..b/default"), ""},
            {"a name with two slashes", String16("a/b/c"), ""},
            {"a name with a NUL", String16(u"a\0b/default", 11), ""},
            {"an empty name", String16(""), ""},
            {"a name too long", String16(std::string(100, 'x').c_str()), ""},
            {"a directory others can write", String16(kName), shared},
            {"a directory that cannot be made", String16(kName), missingParent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.dir.empty()) android::host::setServiceDirectory(c.dir);
        auto waiter = waitAsync(c.name);
        EXPECT_EQ(resultWithinDeadline(waiter, "waitForService"), nullptr);
        android::host::setServiceDirectory(mDir.path());
    }
}

}  // namespace
}  // namespace transport_test
