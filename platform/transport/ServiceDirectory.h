// The service directory: where it is, the checks that make it safe to use, how a service name
// becomes file names in it, and the per-name lock that tells a live registration from a stale
// one.
//
// Files of the service "a.b.IFoo/default" (the one '/' becomes '@', which names never hold):
//   a.b.IFoo@default.sock   the listening socket clients connect to
//   a.b.IFoo@default.lock   held (flock) by the registered process for as long as it lives;
//                           removed only by its holder, while it still holds it (a registrant
//                           that then locks the removed file sees that and locks the new one).
//                           It records "pid <pid> instance <16 hex digits>\n": who holds the
//                           name, and the instance id its socket greets with, written before
//                           the socket appears, so that a lookup can tell that the socket it
//                           reached is the name's (not another's, linked or moved there).
//   a.b.IFoo@default.new    the socket while it is being set up, renamed over .sock when ready
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <utils/Errors.h>
#include <utils/String16.h>

#include "Socket.h"
#include "UniqueFd.h"

namespace binderhost {

// Longest service name: its socket file name (name + ".sock") must fit in a socket address.
constexpr size_t kMaxServiceNameLength = kMaxSocketFileName - 5;

struct ServiceFiles {
    std::string name;    // the service name, UTF-8 (ASCII)
    std::string socket;  // file names inside the directory
    std::string lock;
    std::string staging;
};

// Checks `name` and gives its files; false for a name that is not allowed.
bool serviceFiles(const android::String16& name, ServiceFiles* out);
bool serviceFiles(const std::string& name, ServiceFiles* out);

// The service directory's path: `override` when not empty (setServiceDirectory), else as the
// environment and the defaults give it now.
std::string resolveServiceDirectory(const std::string& override);

// Creates `path` (mode 0700) when missing and opens it, refusing it when it is not a directory,
// another user owns it, or group or others can write it (PERMISSION_DENIED); NO_INIT when its
// parent is missing too, BAD_VALUE for a path that is not absolute. The reason goes to `error`.
android::status_t openServiceDirectory(const std::string& path, UniqueFd* out, std::string* error);

// Takes the name's lock for this process and records `instance` in it: ALREADY_EXISTS when a
// live process holds it, PERMISSION_DENIED when the lock file cannot be made or is not a plain
// file (a symbolic link, say), or the failing call's status; the reason goes to `error`.
android::status_t lockServiceName(int dirFd, const ServiceFiles& files, uint64_t instance,
                                  UniqueFd* out, std::string* error);
// Which file a name's socket is, to tell when it has been removed or replaced.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};
// Makes a socket listening under the name's socket file, `mode`, with room for `backlog`
// waiting connections: set up under the staging name and renamed over the socket file when it
// listens, so that the name is never without a socket nor with one that does not listen. Only
// while this process holds the name's lock. The reason for a failure goes to `error`.
android::status_t publishServiceSocket(int dirFd, const ServiceFiles& files, mode_t mode,
                                       int backlog, UniqueFd* out, FileId* id, std::string* error);
// Whether the name's socket file is still the one published as `id`.
bool serviceSocketIs(int dirFd, const ServiceFiles& files, const FileId& id);
// Adds the directory `dirFd` to the inotify instance `inotifyFd`, for entries removed or moved
// away from it.
SysResult watchForRemovals(int inotifyFd, int dirFd);

// Removes the name's socket and lock files; only while this process holds the lock.
void removeServiceFiles(int dirFd, const ServiceFiles& files);
// Whether a live process holds the name's lock.
bool serviceNameHeld(int dirFd, const ServiceFiles& files);

// What a live registration's lock file records (see the top of this file).
struct ServiceRecord {
    pid_t pid = 0;
    uint64_t instance = 0;  // 0: none recorded (a holder that records nothing)
};
// Whether a live process holds the name, and, when it does, what it recorded.
bool readServiceRecord(int dirFd, const ServiceFiles& files, ServiceRecord* out);
// Checks that the service that greeted a connection to `files.socket` with `instance` is the
// name's registration: OK; NAME_NOT_FOUND when no live process holds the name (its socket is a
// dead registration's, or was put there by hand); BAD_VALUE when the name's holder recorded
// another instance (the socket file leads to another service). The reason goes to `error`.
android::status_t checkServiceRecord(int dirFd, const ServiceFiles& files, uint64_t instance,
                                     std::string* error);
// The names of the live services in the directory, sorted. A directory that cannot be read to
// its end is an error (the reason goes to `error`), never a shorter list.
android::status_t listLiveServices(int dirFd, std::vector<std::string>* out, std::string* error);

// Tells when entries appear in a directory (created or renamed into it), and when the directory
// itself goes: removed, renamed away, or replaced by another of its name, as its parent tells at
// once (the directory's own removal is reported only once nobody has it open any more). After
// that it watches nothing.
class DirectoryWatch {
  public:
    // Starts watching; without a watch (no inotify, or no such directory) wait() simply waits
    // until its deadline.
    explicit DirectoryWatch(const std::string& path);
    // Whether it watches the directory still.
    bool watching() const { return mFd.valid(); }
    // Returns once something may have appeared or the directory has gone, or at `until`.
    void wait(Deadline until);

  private:
    UniqueFd mFd;
    int mDirectory = -1;  // the watch of the directory
    int mParent = -1;     // the watch of its parent (-1: none), for the directory's own fate
    std::string mName;    // the directory's name in its parent
};

}  // namespace binderhost
