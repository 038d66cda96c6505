// The service directory: where it is, when it is refused, how names map to files in it, and
// what listServices reports.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <binder/Binder.h>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::BAD_VALUE;
using android::OK;
using android::sp;
using android::String16;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The result of lstat is
// not checked: for a path that does not exist the zeroed struct gives 0, which matches none of the
// modes the tests expect.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The mask keeps the set-ID and sticky bits beside the permission bits, so a caller can prove
    // that they are absent. Callers that care about permissions alone mask again with 0777.
    return st.st_mode & 07777;
}

// Makes this process's readdir fail with `error` after `readsBeforeIt` successful reads, for as
// long as it lives. readdir is interposed below: the test program's definition comes before the
// C library's for every caller, the platform's listing included.
std::atomic<int> gReaddirError{0};
// Counted down by the interposed readdir, and just while gReaddirError is nonzero, so ordinary
// directory reads between faults do not use it up.
std::atomic<int> gReaddirReadsLeft{0};

// The fault is process-wide, not per thread or per directory, and two must not overlap: the end of
// either one clears the error for both. Tests keep it in a small scope around the one call that
// should fail.
class ReaddirFault {
  public:
    ReaddirFault(int error, int readsBeforeIt) {
        // The count goes in before the error because the error is what switches the fault on. In
        // the other order, a readdir on another thread could see the new error with the old count
        // and fail too early.
        gReaddirReadsLeft = readsBeforeIt;
        gReaddirError = error;
    }
    // The count may be zero or negative by now. It can stay so, because readdir tests the error
    // first and the next fault sets a new count.
    ~ReaddirFault() { gReaddirError = 0; }
    ReaddirFault(const ReaddirFault&) = delete;
    ReaddirFault& operator=(const ReaddirFault&) = delete;
};

class ServiceDirectoryTest : public TransportTest {
  protected:
    // Registers a new plain binder from this process at each call, so adding a name twice offers
    // two different objects under it. The files it makes belong to the test process itself.
    android::status_t add(const std::string& name) {
        return android::defaultServiceManager()->addService(String16(name.c_str()),
                                                            sp<android::BBinder>::make());
    }
};

TEST_F(ServiceDirectoryTest, NamesThatCouldLeaveTheDirectoryOrHideAreRefused) {
    // One character more than the longest name that AllowedNamesMapToFilesInsideTheDirectory
    // registers, which has 77. Change the two together if the limit moves.
    const std::string tooLong(78, 'x');
    const char* bad[] = {"",           ".",         "..",          "../escape",  "a/../b",
                         "a/b/c",      "/absolute", "trailing/",   ".hidden",    "x..y",
                         "with space", "at@sign",   "back\\slash", "colon:name", "new\nline"};
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        EXPECT_EQ(add(name), BAD_VALUE);
        // The lookup is checked as well as the registration, since both turn a name into a path:
        // "../escape" must not reach a file outside the directory from either side.
        EXPECT_EQ(android::defaultServiceManager()->checkService(String16(name)), nullptr);
    }
    EXPECT_EQ(add(tooLong), BAD_VALUE);
    // The length counts UTF-16 units: c, a, f and the accented e make 4. The name is refused for
    // its one character outside ASCII.
    EXPECT_EQ(android::defaultServiceManager()->addService(String16(u"caf\u00e9", 4),
                                                           sp<android::BBinder>::make()),
              BAD_VALUE);
    // The explicit length of 5 is what carries the embedded NUL and the x after it. Without it the
    // string would end at the NUL and become "nul", which has nothing in it to refuse.
    EXPECT_EQ(android::defaultServiceManager()->addService(String16(u"nul\0x", 5),
                                                           sp<android::BBinder>::make()),
              BAD_VALUE);
    EXPECT_EQ(android::defaultServiceManager()->addService(String16("null.binder"), nullptr),
              BAD_VALUE);
    // Nothing was created for any of them.
    EXPECT_TRUE(zvtest::entriesOf(mDir.path()).empty());
}

TEST_F(ServiceDirectoryTest, AllowedNamesMapToFilesInsideTheDirectory) {
    struct Case {
        std::string name;
        std::string socket;
    };
    // A slash in a name becomes "@" in its file. Names with "@" are refused, so "x/y" cannot share
    // files with another name. The name "a.lock" is here because the lock file of "a" is also
    // called a.lock: its own socket must be a.lock.sock, beside that file and not in place of it.
    const Case cases[] = {
            {"a", "a.sock"},
            {"vendor.foo.IFoo/default", "vendor.foo.IFoo@default.sock"},
            {"under_score-dash.9", "under_score-dash.9.sock"},
            {"a.lock", "a.lock.sock"},
            {std::string(77, 'y'), std::string(77, 'y') + ".sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(add(c.name), OK);
        EXPECT_EQ(modeOf(socketPath(c.socket)) & 0777, 0600);
    }
    std::vector<String16> expected;
    for (const Case& c : cases)
        expected.emplace_back(c.name.c_str());
    // listServices is expected in String16 order, not in order of registration, and with the slash
    // back in place of "@". For these cases that is a, a.lock, under_score-dash.9,
    // vendor.foo.IFoo/default, then the name of y's.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(android::defaultServiceManager()->listServices(), expected);
}

TEST_F(ServiceDirectoryTest, SocketModeIsOwnerOnlyUnlessTheServiceAsksForMore) {
    ASSERT_EQ(add("private"), OK);
    EXPECT_EQ(modeOf(socketPath("private.sock")) & 0777, 0600);
    android::host::setServiceSocketMode(0660);
    ASSERT_EQ(add("shared"), OK);
    EXPECT_EQ(modeOf(socketPath("shared.sock")) & 0777, 0660);
    android::host::setServiceSocketMode(04777);  // only read and write bits are ever given
    ASSERT_EQ(add("open"), OK);
    // 04777 cut down to read and write bits is 0666. This check masks with 07777, not 0777 as
    // above, so that a set-user-ID bit left on the socket would show.
    EXPECT_EQ(modeOf(socketPath("open.sock")) & 07777, 0666);
}

TEST_F(ServiceDirectoryTest, MissingDirectoryIsCreatedPrivate) {
    // Just the last part of the path is missing here, and that is what gets created. A path whose
    // parent is missing too is refused with NO_INIT, as UnsafeDirectoriesAreRefusedWithTheReason
    // checks.
    const std::string sub = mDir.path() + "/services";
    android::host::setServiceDirectory(sub);
    std::string error;
    ASSERT_EQ(android::host::checkServiceDirectory(&error), OK) << error;
    EXPECT_EQ(modeOf(sub), 0700);
    ASSERT_EQ(add("created"), OK);
    EXPECT_EQ(zvtest::entriesOf(sub), (std::vector<std::string>{"created.lock", "created.sock"}));
}

TEST_F(ServiceDirectoryTest, ShutdownRemovesTheFilesOfItsNamesWhichCanThenBeTakenAgain) {
    ASSERT_EQ(add("first"), OK);
    ASSERT_EQ(add("second/default"), OK);
    EXPECT_EQ(zvtest::entriesOf(mDir.path()),
              (std::vector<std::string>{"first.lock", "first.sock", "second@default.lock",
                                        "second@default.sock"}));
    // The process goes on after this call and registers again below, so shutdown has to release
    // the names as well as delete the files.
    ASSERT_EQ(android::host::shutdownTransport(), OK);
    EXPECT_TRUE(zvtest::entriesOf(mDir.path()).empty());
    // A lock file left by a holder that is gone does not keep the name either.
    ASSERT_EQ(add("first"), OK);
    ASSERT_EQ(android::host::shutdownTransport(), OK);
    // The shutdown above removed first.lock, so this open makes an empty one that nobody holds.
    // The file's existence alone must not count as a registration: the first add below succeeds,
    // and the second fails because this process now holds the name.
    const std::string stale = mDir.path() + "/first.lock";
    ::close(::open(stale.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    EXPECT_EQ(add("first"), OK);
    EXPECT_EQ(add("first"), android::ALREADY_EXISTS);
}

TEST_F(ServiceDirectoryTest, UnsafeDirectoriesAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;
        const char* reason;
        // The default serves the cases where the directory exists but is not acceptable. The last
        // two rows override it, as their paths are refused for other causes.
        android::status_t status = android::PERMISSION_DENIED;
    };
    const Case cases[] = {
            {"group-writable",
             [](const std::string& p) {
                 // mkdir's mode is reduced by the umask: with 022, 0770 would become 0750 and the
                 // directory would be acceptable. The chmod sets the exact bits.
                 return ::mkdir(p.c_str(), 0770) == 0 && ::chmod(p.c_str(), 0770) == 0;
             },
             "writable by group or others"},
            {"world-writable",
             [](const std::string& p) {
                 // 0703 gives write permission to others but not to the group, so this case fails
                 // if just the group bit is tested.
                 return ::mkdir(p.c_str(), 0703) == 0 && ::chmod(p.c_str(), 0703) == 0;
             },
             "writable by group or others"},
            {"symbolic link",
             [](const std::string& p) { return ::symlink("/tmp", p.c_str()) == 0; },
             "not a directory"},
            {"regular file",
             [](const std::string& p) {
                 const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                 return fd >= 0 && ::close(fd) == 0;
             },
             "not a directory"},
            {"another user's",
             [](const std::string& p) {
                 // Needs the right to give a directory away; a test run as root has it.
                 return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
             },
             "owned by uid 65534"},
            {"relative path", [](const std::string&) { return true; }, "not an absolute path",
             BAD_VALUE},
            {"missing parent", [](const std::string&) { return true; },
             "its parent directory does not exist", android::NO_INIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        // Apart from the last two cases, the case's title is also its file name, as in
        // mDir/group-writable. Each case so gets an entry of its own and nothing has to be removed
        // between them. The symbolic link case points at a real directory, /tmp, and is still
        // refused: the link itself is judged, not its target.
        const std::string path = what == "relative path"    ? "relative/dir"
                                 : what == "missing parent" ? mDir.path() + "/missing/dir"
                                                            : mDir.path() + "/" + c.what;
        if (!c.make(path)) {
            // Giving a directory away needs root, so this case alone may be skipped, and just for
            // other users. A setup that fails for any other reason ends the test, so that no case
            // passes without having been tried.
            if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;
            FAIL() << "could not set up " << path;
        }
        android::host::setServiceDirectory(path);
        std::string error;
        EXPECT_EQ(android::host::checkServiceDirectory(&error), c.status) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        // The same setting must also stop a registration, with the same status as the explicit
        // check, and a lookup must find nothing.
        EXPECT_EQ(add("refused"), c.status);
        EXPECT_EQ(android::defaultServiceManager()->checkService(String16("refused")), nullptr);
    }
}

// A name's files that are not what its registration made are refused with the reason: a lock
// file that is a symbolic link, a directory this user cannot write, a name a live process
// holds.
TEST_F(ServiceDirectoryTest, NameFilesThatCannotBeTakenAreRefusedWithTheReason) {
    // Started before the table because the expected reason contains its pid, and before the last
    // case takes write permission from the directory. It runs in another process, so the name is
    // held by someone other than the caller.
    auto holder = startService("held.service");
    ASSERT_TRUE(holder);
    struct Case {
        const char* what;
        const char* name;
        std::function<bool()> make;
        android::status_t status;
        std::string reason;
    };
    const std::string dir = mDir.path();
    const Case cases[] = {
            {"lock file a symbolic link", "linked.service",
             [&] {
                 // The target need not exist: symlink does not look at it. The refusal is about
                 // the lock file being a link at all.
                 return ::symlink("/tmp/elsewhere", (dir + "/linked.service.lock").c_str()) == 0;
             },
             android::PERMISSION_DENIED, "linked.service.lock is a symbolic link; refusing it"},
            {"lock file a directory", "dir.service",
             [&] { return ::mkdir((dir + "/dir.service.lock").c_str(), 0700) == 0; },
             android::PERMISSION_DENIED, "dir.service.lock is not a plain file"},
            {"name held by a live process", "held.service", [] { return true; },
             android::ALREADY_EXISTS,
             "the name is registered by a live process (pid " + std::to_string(holder->pid()) +
                     ")"},
            // Root may write anywhere: only another user sees this one.
            {"directory not writable", "readonly.service",
             [&] { return ::geteuid() != 0 && ::chmod(dir.c_str(), 0500) == 0; },
             android::PERMISSION_DENIED, "cannot open readonly.service.lock: openat: Permission"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.make()) {
            if (std::string(c.what) == "directory not writable") continue;
            FAIL() << "could not set up the case";
        }
        // addService returns just a status, so the reason can be read from stderr alone. The
        // checks up to the end of the loop are EXPECTs, which do not return: the capture is closed
        // and the directory's mode is put back even when one fails.
        testing::internal::CaptureStderr();
        EXPECT_EQ(add(c.name), c.status);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find("service " + std::string(c.name) + ": " + c.reason),
                  std::string::npos)
                << printed;
        ::chmod(dir.c_str(), 0700);
    }
}

// A lookup reaches a name's own registration or nothing: a socket file that leads to another
// service (a symbolic link, say) is refused, whether the name is free or held by a registration
// that recorded another instance.
TEST_F(ServiceDirectoryTest, LookupsReachOnlyTheNamesOwnRegistration) {
    auto other = startService("a.IService/other");
    ASSERT_TRUE(other);
    // The target is a bare file name, which resolves against the directory the link is in. A
    // connection through the "default" socket path therefore reaches the live service registered
    // as "other".
    ASSERT_EQ(::symlink("a.IService@other.sock", socketPath("a.IService@default.sock").c_str()), 0);
    struct Case {
        const char* what;
        // Returns the descriptor that keeps the name held. An empty one stands for a name that
        // nobody holds.
        std::function<zvtest::UniqueFd()> holdName;
        android::status_t status;
        const char* reason;
    };
    const Case cases[] = {
            {"the name free", [] { return zvtest::UniqueFd(); }, android::NAME_NOT_FOUND,
             "no live process holds the name"},
            {"the name held for another instance",
             [&] {
                 // The test plays the holder of the name: it keeps the lock and writes a record
                 // whose instance is not that of the service behind the link. The lookup then
                 // finds the name held but the socket answering for someone else, hence BAD_VALUE
                 // and not NAME_NOT_FOUND.
                 zvtest::UniqueFd lock = zvtest::holdLock(socketPath("a.IService@default.lock"));
                 const std::string record = "pid 1 instance 0123456789abcdef\n";
                 EXPECT_EQ(::write(lock.get(), record.data(), record.size()),
                           static_cast<ssize_t>(record.size()));
                 return lock;
             },
             BAD_VALUE, "its socket file leads to another service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must live to the end of the iteration: both checkService and servicePid below have to
        // see the name in the state the case set up.
        const zvtest::UniqueFd lock = c.holdName();
        sp<android::IBinder> binder;
        testing::internal::CaptureStderr();
        EXPECT_EQ(android::host::checkService(String16("a.IService/default"), &binder), c.status);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(binder, nullptr);
        EXPECT_NE(printed.find(c.reason), std::string::npos) << printed;
        pid_t pid = 0;
        EXPECT_EQ(android::host::servicePid(String16("a.IService/default"), &pid), c.status);
        ::unlink(socketPath("a.IService@default.lock").c_str());
    }
    // The name the link leads to is still found, as itself.
    sp<android::IBinder> binder;
    EXPECT_EQ(android::host::checkService(String16("a.IService/other"), &binder), OK);
    pid_t pid = 0;
    EXPECT_EQ(android::host::servicePid(String16("a.IService/other"), &pid), OK);
    EXPECT_EQ(pid, other->pid());
}

// A live service whose socket file is removed, or replaced, makes it again: the name it holds
// stays reachable, and stays its own.
TEST_F(ServiceDirectoryTest, ARemovedSocketFileIsMadeAgainByItsService) {
    auto service = startService("kept.service");
    ASSERT_TRUE(service);
    const std::string socket = socketPath("kept.service.sock");
    // Waits for a socket, not just for a file, since in the second case a plain file stands at the
    // path until the service replaces it. Returns false once kDeadline has passed.
    auto madeAgain = [&] {
        struct stat st {};
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    struct Case {
        const char* what;
        std::function<bool()> undo;
    };
    const Case cases[] = {
            {"removed", [&] { return ::unlink(socket.c_str()) == 0; }},
            {"replaced by a file",
             [&] {
                 const std::string file = socketPath("kept.service.tmp");
                 ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                 // rename swaps the file in as one step, so the path is not missing at any moment.
                 // The service has to notice that the file is no longer its socket, not just that
                 // it is gone.
                 return ::rename(file.c_str(), socket.c_str()) == 0;
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.undo());
        ASSERT_TRUE(madeAgain()) << "the socket file was not made again";
        sp<android::IBinder> binder = lookup("kept.service");
        ASSERT_TRUE(binder);
        // The echo shows that the new socket is really served, and the refused add shows that the
        // service kept the name throughout. Both cases use one service, so it must be able to
        // repair its socket more than once.
        EXPECT_EQ(echo(binder), OK);
        EXPECT_EQ(add("kept.service"), android::ALREADY_EXISTS);
    }
}

TEST_F(ServiceDirectoryTest, DirectoryComesFromTheSettingThenTheEnvironmentThenTheDefaults) {
    // Saved and put back: this test sets the two variables the lookup reads.
    struct SavedEnv {
        explicit SavedEnv(const char* n) : name(n) {
            // The value is copied, because later setenv and unsetenv calls may invalidate what
            // getenv returned. The flag separates a variable set to an empty string from one that
            // was not set, and the destructor restores each as it was.
            if (const char* v = std::getenv(n)) value = v, had = true;
        }
        ~SavedEnv() { had ? ::setenv(name, value.c_str(), 1) : ::unsetenv(name); }
        const char* name;
        std::string value;
        bool had = false;
    };
    SavedEnv dirEnv("BINDER_SERVICE_DIR"), xdgEnv("XDG_RUNTIME_DIR");
    const std::string xdg = mDir.path() + "/xdg";
    ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
    const std::string openXdg = mDir.path() + "/open-xdg";
    ASSERT_EQ(::mkdir(openXdg.c_str(), 0777), 0);
    // Without the chmod, a umask of 022 would leave 0755. Others could not write to that
    // directory, so it would be accepted as the runtime directory and the fallback case would
    // fail.
    ASSERT_EQ(::chmod(openXdg.c_str(), 0777), 0);
    // The effective uid is part of the name, so each user has a separate fallback: uid 1000 gets
    // /tmp/binderhost-1000.
    const std::string fallback = "/tmp/binderhost-" + std::to_string(::geteuid());

    struct Case {
        const char* what;
        std::string setting, env, xdg, expected;
    };
    // Each row fills in a source and leaves those before it empty, so the result shows which one
    // is used next. An unsuitable XDG_RUNTIME_DIR, writable by others or relative, is passed over
    // and not reported as an error. The paths are just compared: /env need not exist.
    const Case cases[] = {
            {"setting wins", mDir.path() + "/set", "/env", xdg, mDir.path() + "/set"},
            {"environment next", "", "/env", xdg, "/env"},
            {"runtime dir next", "", "", xdg, xdg + "/binderhost"},
            {"runtime dir others can write", "", "", openXdg, fallback},
            {"relative runtime dir", "", "", "relative", fallback},
            {"nothing set", "", "", "", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        android::host::setServiceDirectory(c.setting);
        // An empty string in the table means that the variable is absent, so it is removed and not
        // set to an empty value.
        c.env.empty() ? ::unsetenv("BINDER_SERVICE_DIR")
                      : ::setenv("BINDER_SERVICE_DIR", c.env.c_str(), 1);
        c.xdg.empty() ? ::unsetenv("XDG_RUNTIME_DIR")
                      : ::setenv("XDG_RUNTIME_DIR", c.xdg.c_str(), 1);
        EXPECT_EQ(android::host::serviceDirectory(), c.expected);
    }
    // The last case left the setting empty, which would point this process at the shared fallback
    // in /tmp.
    android::host::setServiceDirectory(mDir.path());
}

TEST_F(ServiceDirectoryTest, ListServicesLeavesOutDeadRegistrations) {
    auto dead = startService("dead.service");
    ASSERT_TRUE(dead);
    auto live = startService("live.service/one");
    ASSERT_TRUE(live);
    dead->kill();
    ASSERT_EQ(add("local.service"), OK);
    // The expected order is by name: "live" sorts before "local" because i comes before o. The
    // list mixes a service of another process with one of this process, and isDeclared must agree
    // with it about the dead one.
    EXPECT_EQ(android::defaultServiceManager()->listServices(),
              (std::vector<String16>{String16("live.service/one"), String16("local.service")}));
    EXPECT_TRUE(android::defaultServiceManager()->isDeclared(String16("live.service/one")));
    EXPECT_FALSE(android::defaultServiceManager()->isDeclared(String16("dead.service")));
}

// A directory that cannot be read to its end (EOVERFLOW is what a 32-bit off_t meets on ext4;
// EIO a failing disk) is an error, with the reason, whether the first read fails or a later one:
// an empty or shorter list would claim that fewer services are registered.
TEST_F(ServiceDirectoryTest, DirectoryReadErrorIsReportedNotAShorterList) {
    ASSERT_EQ(add("first.service"), OK);
    ASSERT_EQ(add("second.service"), OK);
    std::vector<String16> names;
    std::string error;
    ASSERT_EQ(android::host::listServices(&names, &error), OK) << error;
    EXPECT_EQ(names,
              (std::vector<String16>{String16("first.service"), String16("second.service")}));

    struct Case {
        int error;
        int readsBeforeIt;
    };
    // With 0 the first read fails. With 3, three reads succeed and the fourth fails, before the
    // end: two registrations make four files, and "." and ".." bring the entries to six.
    for (const Case c : {Case{EOVERFLOW, 0}, Case{EIO, 3}}) {
        SCOPED_TRACE(std::strerror(c.error));
        // Filled beforehand so that the check below proves a failed call empties the list, and
        // does not merely leave it untouched.
        names = {String16("stale")};
        {
            ReaddirFault fault(c.error, c.readsBeforeIt);
            EXPECT_NE(android::host::listServices(&names, &error), OK);
        }
        EXPECT_TRUE(names.empty());
        EXPECT_NE(error.find(std::string("readdir: ") + std::strerror(c.error)), std::string::npos)
                << error;
        EXPECT_NE(error.find(mDir.path()), std::string::npos) << error;

        // IServiceManager has no room for the error: it is printed, and the list is empty.
        testing::internal::CaptureStderr();
        std::vector<String16> listed;
        {
            // A second fault is needed because the first call used up the count. It ends before
            // the captured output is read and checked.
            ReaddirFault fault(c.error, c.readsBeforeIt);
            listed = android::defaultServiceManager()->listServices();
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(listed.empty());
        EXPECT_NE(printed.find("readdir"), std::string::npos) << printed;
    }
}

TEST_F(ServiceDirectoryTest, ThreadPoolMaximumDefaultsToFifteen) {
    EXPECT_EQ(android::ProcessState::self()->getThreadPoolMaxTotalThreadCount(), 15u);
}

}  // namespace
}  // namespace transport_test

// The build uses 64-bit file offsets, so <dirent.h> names this readdir64 on every target.
static_assert(sizeof(off_t) == 8, "readdir is the 64-bit-offset one");
// C linkage gives the function the plain symbol name that callers in other libraries are bound to.
// It has to pass calls through unchanged while no fault is set, since it serves the whole test
// program.
extern "C" dirent* readdir(DIR* dir) {
    using Readdir = dirent* (*)(DIR*);
    // RTLD_NEXT searches after this program, so it finds the C library's function and not this
    // one, which would call itself without end. The static makes the search happen once, on the
    // first call.
    static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir64"));
    // The error is tested first, so the count moves just during a fault. A count of 3 is compared
    // as 3, 2 and 1, which pass, then as 0, which fails. Later reads see negative values and go on
    // failing until the fault ends.
    if (transport_test::gReaddirError != 0 && transport_test::gReaddirReadsLeft-- <= 0) {
        // readdir returns null both at the end of a directory and on failure, and errno is the one
        // thing that tells them apart. Without it the caller would take the fault for a normal
        // end.
        errno = transport_test::gReaddirError.load();
        return nullptr;
    }
    return real(dir);
}
