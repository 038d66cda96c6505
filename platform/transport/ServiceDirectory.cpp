// The service directory and its files; see ServiceDirectory.h.
#include "ServiceDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Syscall.h"

// Directory offsets are 64-bit on the file systems services live on: with a 32-bit off_t,
// readdir fails with EOVERFLOW there (the build defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "the platform needs 64-bit file offsets");

namespace binderhost {
namespace {

constexpr const char* kDirectoryEnv = "BINDER_SERVICE_DIR";
constexpr char kInstanceSeparator = '/';
// Not among the characters a name may hold, so the swap between '/' and '@' loses nothing:
// listLiveServices() turns a file name back into the one name it came from.
constexpr char kInstanceFileSeparator = '@';
constexpr const char* kSocketSuffix = ".sock";

// Spelled out as ASCII ranges, so the answer does not depend on the locale. Both separators are
// left out: serviceFiles() handles '/' itself before it asks here, and a name with '@' is refused.
bool allowedChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A directory that this user owns and that nobody else can write.
bool ownedAndPrivate(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool serviceFiles(const std::string& name, ServiceFiles* out) {
    if (name.empty() || name.size() > kMaxServiceNameLength) return false;
    if (name.front() == '.' || name.find("..") != std::string::npos) return false;
    size_t separators = 0;
    for (char c : name) {
        if (c == kInstanceSeparator) {
            ++separators;
        } else if (!allowedChar(c)) {
            return false;
        }
    }
    if (separators > 1) return false;
    // Both halves of an instance name must be non-empty: "/main", "audio/" and "/" alone are
    // refused.
    if (separators == 1 &&
        (name.front() == kInstanceSeparator || name.back() == kInstanceSeparator)) {
        return false;
    }
    std::string base = name;
    // From here on the base has no slash, so each derived file is a direct child of the directory
    // and the *at() calls below resolve it there.
    std::replace(base.begin(), base.end(), kInstanceSeparator, kInstanceFileSeparator);
    out->name = name;
    out->socket = base + kSocketSuffix;
    out->lock = base + ".lock";
    out->staging = base + ".new";
    return true;
}

bool serviceFiles(const android::String16& name, ServiceFiles* out) {
    std::string ascii;
    ascii.reserve(name.size());
    for (char16_t unit : name.view()) {
        // Tested before the narrowing cast, which keeps only the low byte: U+0161 would otherwise
        // become 0x61 and pass as 'a'.
        if (unit == 0 || unit > 0x7f) return false;
        ascii.push_back(static_cast<char>(unit));
    }
    return serviceFiles(ascii, out);
}

// Picks the first candidate that applies: the override, the environment variable, a subdirectory
// of XDG_RUNTIME_DIR, then a directory in /tmp. Nothing is created, and the chosen path itself is
// not examined; openServiceDirectory() does both, and refuses a relative path from either of the
// first two.
std::string resolveServiceDirectory(const std::string& override) {
    if (!override.empty()) return override;
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv(kDirectoryEnv); env && *env) return env;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        struct stat st;
        // An unsuitable runtime directory is passed over, not reported: one with mode 0770, or one
        // owned by another uid after a change of user, leads to the /tmp path instead.
        if (::stat(xdg, &st) == 0 && ownedAndPrivate(st)) return std::string(xdg) + "/binderhost";
    }
    return "/tmp/binderhost-" + std::to_string(geteuid());
}

// Makes the directory if need be and opens it, then judges the opened descriptor, not the path, so
// that what was checked is what the *at() calls later use. *out is set only on success; error may
// be null.
android::status_t openServiceDirectory(const std::string& path, UniqueFd* out, std::string* error) {
    auto fail = [&](android::status_t st, const std::string& why) {
        if (error) *error = "service directory " + path + ": " + why;
        return st;
    };
    if (path.empty() || path.front() != '/')
        return fail(android::BAD_VALUE, "not an absolute path");
    // Making it first and accepting EEXIST leaves no gap between a test and the creation when two
    // processes start together. Only the last component of the path is made.
    SysResult r = sysCall("mkdir", [&] { return ::mkdir(path.c_str(), 0700); });
    if (!r.ok() && r.error == ENOENT) {
        // Not NAME_NOT_FOUND, which says that a name is not registered: the directory is not
        // there to look in, and cannot be made until its parent is.
        return fail(android::NO_INIT, "its parent directory does not exist");
    }
    // EEXIST says only that something is there, perhaps a file or a link; the open below tells
    // which.
    if (!r.ok() && r.error != EEXIST) return fail(r.status(), r.message());
    // O_NOFOLLOW: a symbolic link planted at the path is refused, not followed.
    r = sysCall("open", [&] {
        return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (!r.ok()) {
        // With O_DIRECTORY and O_NOFOLLOW together a symbolic link may be reported by either
        // error, so one message covers both cases.
        if (r.error == ENOTDIR || r.error == ELOOP) {
            return fail(android::PERMISSION_DENIED, "not a directory (or a symbolic link)");
        }
        return fail(r.status(), r.message());
    }
    UniqueFd fd(static_cast<int>(r.value));
    struct stat st;
    r = sysCall("fstat", [&] { return ::fstat(fd.get(), &st); });
    if (!r.ok()) return fail(r.status(), r.message());
    if (st.st_uid != geteuid()) {
        return fail(android::PERMISSION_DENIED,
                    "owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                            std::to_string(geteuid()) + "); refusing to use it");
    }
    // An existing directory keeps the mode it had, since mkdir changed nothing: 0755 passes here,
    // 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(android::PERMISSION_DENIED,
                    "writable by group or others; refusing to use it (chmod 700 it)");
    }
    *out = std::move(fd);
    if (error) error->clear();
    return android::OK;
}

// Takes the name by an exclusive flock on its lock file. The name is held as long as the
// descriptor in *out, or a duplicate of it, stays open; the kernel drops the lock when the process
// dies, so a file left by a crash does not block the next registration.
android::status_t lockServiceName(int dirFd, const ServiceFiles& files, uint64_t instance,
                                  UniqueFd* out, std::string* error) {
    auto fail = [&](android::status_t st, const std::string& why) {
        if (error) *error = "service " + files.name + ": " + why;
        return st;
    };
    // A holder removes the lock file while it holds it, so a lock taken on a file opened just
    // before that is a lock on a file nobody else will open: look again. Each retry means that
    // some other process took and gave up the name in between, so a few are plenty.
    constexpr int kLockAttempts = 8;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        SysResult r = sysCall("openat", [&] {
            // No O_TRUNC: the file may belong to a live holder, whose record must survive this
            // attempt. It is emptied only once the lock is held.
            return ::openat(dirFd, files.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        });
        if (!r.ok()) {
            if (r.error == ELOOP) {
                return fail(android::PERMISSION_DENIED,
                            files.lock + " is a symbolic link; refusing it");
            }
            // Opening for writing fails with EISDIR on a directory and with ENXIO on a socket.
            // Other kinds, such as a FIFO, can open and are caught by the S_ISREG test.
            if (r.error == EISDIR || r.error == ENXIO) {
                return fail(android::PERMISSION_DENIED, files.lock + " is not a plain file");
            }
            return fail(r.status(), "cannot open " + files.lock + ": " + r.message());
        }
        UniqueFd fd(static_cast<int>(r.value));
        struct stat locked {};
        if (::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) {
            return fail(android::PERMISSION_DENIED, files.lock + " is not a plain file");
        }
        // LOCK_NB: a name that is taken is reported at once, not waited for until its holder ends.
        r = sysCall("flock", [&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); });
        if (!r.ok() && r.error == EWOULDBLOCK) {
            // Only for the message. The holder may have the lock but not have written its record
            // yet; the pid then stays out of the text.
            ServiceRecord holder;
            readServiceRecord(dirFd, files, &holder);
            return fail(android::ALREADY_EXISTS,
                        "the name is registered by a live process" +
                                (holder.pid > 0 ? " (pid " + std::to_string(holder.pid) + ")"
                                                : std::string()));
        }
        if (!r.ok()) return fail(r.status(), "cannot lock " + files.lock + ": " + r.message());
        // Compares the locked file with the one that now bears the name. Say inode 10 was opened,
        // its holder removed it and let go, and the lock on 10 then succeeded: the name is now
        // absent or is inode 11, so this lock guards nothing. Going round again closes the
        // descriptor and drops the lock.
        struct stat named {};
        if (::fstatat(dirFd, files.lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
            continue;
        }
        // The longest record is 41 characters (a 10-digit pid and 16 hex digits), so snprintf
        // never cuts it and n is the true length. readServiceRecord() parses this very format.
        char record[64];
        const int n = std::snprintf(record, sizeof(record), "pid %d instance %016llx\n",
                                    static_cast<int>(::getpid()),
                                    static_cast<unsigned long long>(instance));
        // Emptied first, or a shorter record would leave the tail of a longer, older one behind
        // it.
        r = sysCall("ftruncate", [&] { return ::ftruncate(fd.get(), 0); });
        if (r.ok()) r = sysCall("pwrite", [&] { return ::pwrite(fd.get(), record, n, 0); });
        // A short write sets no errno, hence a status of its own. Returning closes the descriptor,
        // which gives the name up again; the lock file stays, unlocked.
        if (!r.ok() || r.value != n) {
            return fail(r.ok() ? android::NO_MEMORY : r.status(),
                        "cannot record the registration in " + files.lock +
                                (r.ok() ? std::string(": short write") : ": " + r.message()));
        }
        *out = std::move(fd);
        return android::OK;
    }
    return fail(android::ALREADY_EXISTS, "the name changed hands " + std::to_string(kLockAttempts) +
                                                 " times while it was being registered");
}

// Puts a listening socket under the service's name. The caller must hold the name through
// lockServiceName(): both the removal of the staging file and the replacement of the socket rely
// on nobody else doing the same. *id records which file was published, for serviceSocketIs() to
// compare later.
android::status_t publishServiceSocket(int dirFd, const ServiceFiles& files, mode_t mode,
                                       int backlog, UniqueFd* out, FileId* id, std::string* error) {
    auto fail = [&](const SysResult& r) {
        if (error) *error = "service " + files.name + ": " + r.message();
        return r.status();
    };
    // The name is this process's: whatever staging file it has is a dead registration's.
    ::unlinkat(dirFd, files.staging.c_str(), 0);
    UniqueFd fd;
    SysResult r = listenAt(dirFd, files.staging, mode, backlog, &fd);
    if (!r.ok()) return fail(r);
    // The socket appears under its name only once it listens, replacing a stale one in one step.
    r = sysCall("renameat", [&] {
        // A rename keeps the inode, so the bound socket is reached by its new name. A client that
        // connects meanwhile finds the old file or the new one, never a gap between them.
        return ::renameat(dirFd, files.staging.c_str(), dirFd, files.socket.c_str());
    });
    if (!r.ok()) {
        ::unlinkat(dirFd, files.staging.c_str(), 0);
        return fail(r);
    }
    struct stat st {};
    if (::fstatat(dirFd, files.socket.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *id = FileId{st.st_dev, st.st_ino};
    }
    *out = std::move(fd);
    return android::OK;
}

// Compares device and inode, since the name alone cannot show that another registration has
// replaced the file. A missing file also gives false.
bool serviceSocketIs(int dirFd, const ServiceFiles& files, const FileId& id) {
    struct stat st {};
    return ::fstatat(dirFd, files.socket.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == id.dev && st.st_ino == id.ino;
}

// inotify takes a path, not a descriptor; the /proc link leads to the directory that is open as
// dirFd, even if it has been renamed since. IN_MOVED_TO is included because publishServiceSocket()
// replaces a socket by a rename.
SysResult watchForRemovals(int inotifyFd, int dirFd) {
    const std::string path = "/proc/self/fd/" + std::to_string(dirFd);
    return sysCall("inotify_add_watch", [&] {
        return ::inotify_add_watch(inotifyFd, path.c_str(),
                                   IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
    });
}

// To be called with the lock still held, and the lock descriptor closed only afterwards. A process
// that opened the lock file before its removal notices by the inode check in lockServiceName().
void removeServiceFiles(int dirFd, const ServiceFiles& files) {
    // The socket first: while the lock file is there, nobody else can take the name.
    ::unlinkat(dirFd, files.socket.c_str(), 0);
    ::unlinkat(dirFd, files.lock.c_str(), 0);
}

// Probes with a shared lock, which conflicts with the holder's exclusive one but not with other
// probes. A lock that is obtained goes when fd closes on return. Without O_CREAT, asking about an
// unknown name creates nothing.
bool serviceNameHeld(int dirFd, const ServiceFiles& files) {
    SysResult r = sysCall("openat", [&] {
        return ::openat(dirFd, files.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (!r.ok()) return false;
    UniqueFd fd(static_cast<int>(r.value));
    r = sysCall("flock", [&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); });
    return !r.ok() && r.error == EWOULDBLOCK;
}

// Returns whether the name is held, not whether the record could be read: a held name with an
// unreadable record gives true with *out at its defaults.
bool readServiceRecord(int dirFd, const ServiceFiles& files, ServiceRecord* out) {
    *out = ServiceRecord{};
    SysResult r = sysCall("openat", [&] {
        return ::openat(dirFd, files.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (!r.ok()) return false;
    UniqueFd fd(static_cast<int>(r.value));
    r = sysCall("flock", [&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); });
    // Getting the lock means that nobody holds the name, so whatever the file says was left by a
    // dead registration.
    if (r.ok() || r.error != EWOULDBLOCK) return false;
    char record[64] = {};
    r = sysCall("pread", [&] { return ::pread(fd.get(), record, sizeof(record) - 1, 0); });
    int pid = 0;
    unsigned long long instance = 0;
    // "pid 42 instance 00000000000000ff" gives 42 and 255. Between the holder's ftruncate and
    // pwrite the file is empty; nothing matches then, and the defaults stay.
    if (r.ok() && std::sscanf(record, "pid %d instance %16llx", &pid, &instance) == 2 && pid > 0) {
        out->pid = pid;
        out->instance = instance;
    }
    return true;
}

// Checks that the instance that answered on the socket is the one that holds the name.
android::status_t checkServiceRecord(int dirFd, const ServiceFiles& files, uint64_t instance,
                                     std::string* error) {
    ServiceRecord record;
    // Read again when it differs: the name may have been registered anew since the greeting.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!readServiceRecord(dirFd, files, &record)) {
            if (error) {
                *error = "service " + files.name +
                         ": its socket answers, but no live process "
                         "holds the name; refusing it";
            }
            return android::NAME_NOT_FOUND;
        }
        // An instance of 0 means that the holder's record could not be read, which is not held
        // against it. If 7 answered and the first read gives 5 but the second 7, the name changed
        // hands in between and the result is OK; two mismatches end in BAD_VALUE.
        if (record.instance == 0 || record.instance == instance) return android::OK;
    }
    if (error) {
        char ids[80];
        std::snprintf(ids, sizeof(ids), "instance %016llx, where pid %d registered %016llx",
                      static_cast<unsigned long long>(instance), static_cast<int>(record.pid),
                      static_cast<unsigned long long>(record.instance));
        *error = "service " + files.name + ": its socket file leads to another service (" + ids +
                 "); refusing it";
    }
    return android::BAD_VALUE;
}

// Lists, sorted, the names whose lock is held; socket files that dead processes left are passed
// over. *out is replaced only on success.
android::status_t listLiveServices(int dirFd, std::vector<std::string>* out, std::string* error) {
    auto fail = [&](const SysResult& r) {
        if (error) *error = r.message();
        return r.status();
    };
    // closedir() closes the descriptor it was given, so it gets a duplicate and dirFd stays open.
    // The two share one read position, hence the rewind: a second listing would otherwise start at
    // the end.
    const SysResult r = sysCall("dup", [&] { return ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0); });
    if (!r.ok()) return fail(r);
    DIR* dir = ::fdopendir(static_cast<int>(r.value));
    if (!dir) {
        // Taken before close(), which may overwrite errno; the same goes for readError and
        // closedir() below.
        const SysResult opened = sysFailure("fdopendir", errno);
        ::close(static_cast<int>(r.value));
        return fail(opened);
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    const std::string suffix = kSocketSuffix;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            const int readError = errno;
            ::closedir(dir);
            if (readError != 0) return fail(sysFailure("readdir", readError));
            break;
        }
        std::string file = entry->d_name;
        // "<=" also drops a file called just ".sock", which would give an empty name.
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::string name = file.substr(0, file.size() - suffix.size());
        std::replace(name.begin(), name.end(), kInstanceFileSeparator, kInstanceSeparator);
        ServiceFiles files;
        if (serviceFiles(name, &files) && files.socket == file && serviceNameHeld(dirFd, files)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    *out = std::move(names);
    if (error) error->clear();
    return android::OK;
}

// Watches the directory and, where possible, its entry in the parent. mFd is set at the very end,
// so if inotify or the first watch fails it stays invalid and wait() just sleeps until its
// deadline.
DirectoryWatch::DirectoryWatch(const std::string& path) {
    SysResult r =
            sysCall("inotify_init1", [] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
    if (!r.ok()) return;
    UniqueFd fd(static_cast<int>(r.value));
    r = sysCall("inotify_add_watch", [&] {
        return ::inotify_add_watch(
                fd.get(), path.c_str(),
                IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    });
    if (!r.ok()) return;
    mDirectory = static_cast<int>(r.value);
    std::string parent = path;
    // Trailing slashes would leave an empty last component. "/run/x/" gives the name "x" in
    // "/run"; "/x" gives "x" in "/", as the resize keeps at least one character. For "/" itself
    // there is no parent to watch.
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.rfind('/');
    if (slash != std::string::npos && slash + 1 < parent.size()) {
        mName = parent.substr(slash + 1);
        parent.resize(std::max<size_t>(slash, 1));
        // Without it, a removal is still told once the directory is let go by all.
        r = sysCall("inotify_add_watch", [&] {
            return ::inotify_add_watch(
                    fd.get(), parent.c_str(),
                    IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        });
        if (r.ok()) mParent = static_cast<int>(r.value);
    }
    mFd = std::move(fd);
}

// Returns at a relevant event, at the deadline or on a failed poll, without saying which: the
// caller has to look at the directory again itself.
void DirectoryWatch::wait(Deadline until) {
    for (;;) {
        // Without inotify, nothing to wait on: the caller's deadline is its polling interval.
        pollfd p{mFd.get(), POLLIN, 0};
        // With a count of 0 poll() ignores p and merely sleeps for the time left.
        const SysResult r = waitUntil(
                "poll", until, [&](int left) { return ::poll(&p, mFd.valid() ? 1 : 0, left); });
        if (!r.ok() || r.value == 0) return;
        bool relevant = false;
        bool gone = false;
        alignas(inotify_event) char buf[4096];
        // Reads until the non-blocking descriptor is empty, so that one burst of events causes one
        // return and not a series of them.
        for (;;) {
            const ssize_t n = ::read(mFd.get(), buf, sizeof(buf));
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                // Events vary in length: a 16-byte header and then len bytes of padded name.
                // Stepping on before the tests matters, as the "continue" below would otherwise
                // see the same event forever.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->wd == mDirectory) {
                    relevant = true;
                    // The kernel sends IN_IGNORED when it drops a watch, after which no more
                    // events come from it.
                    gone = gone || (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED));
                } else if (event->wd == mParent) {
                    // The parent's other entries are no concern of this watch.
                    if (event->len == 0 || mName != event->name) continue;
                    relevant = true;
                    // Even a creation counts as gone: the path now names another directory than
                    // the one being watched.
                    gone = true;
                } else if (event->mask & IN_Q_OVERFLOW) {
                    relevant = true;  // events were lost: anything may have happened
                }
            }
        }
        // The watch follows the old directory, not the path, so it has no further use. Later calls
        // of wait() on this object only sleep until their deadline.
        if (gone) mFd.reset();
        // Otherwise only other entries of the parent changed, and the wait goes on towards the
        // same deadline.
        if (relevant) return;
    }
}

}  // namespace binderhost
