// Service names and the service directory's listing on arbitrary input. The input is lines
// ('\n'). The first line is a service name, checked both as bytes and as UTF-16 units (each byte
// one unit); an accepted name must map to file names that stay inside the directory, fit a
// socket address, and give the name back. Every further line is a directory entry: its first
// byte's bit 0 holds an exclusive lock on the file, as a registered service holds its name's
// lock; the rest is the file's name. listServices() on that directory must then report exactly
// the names whose socket file is there and whose lock is held, sorted.
#include <sys/file.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "FuzzSupport.h"
#include "ServiceDirectory.h"

namespace {

using binderhost::ServiceFiles;
using zvfuzz::check;

constexpr const char* kSocketSuffix = ".sock";
constexpr const char* kLockSuffix = ".lock";

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A name that the directory can hold as it is.
bool plainFileName(const std::string& name) {
    return !name.empty() && name.size() < 200 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

void checkName(const std::string& name) {
    ServiceFiles files;
    const bool ok = binderhost::serviceFiles(name, &files);
    std::u16string units(name.begin(), name.end());
    for (char16_t& u : units)
        u = static_cast<unsigned char>(u);
    ServiceFiles wide;
    check(binderhost::serviceFiles(android::String16(units), &wide) == ok,
          "a name and its UTF-16 form are judged differently");
    if (!ok) return;
    check(wide.socket == files.socket && wide.lock == files.lock && wide.staging == files.staging,
          "a name and its UTF-16 form map to different files");
    check(files.name == name, "the files do not carry the name");
    for (const std::string* file : {&files.socket, &files.lock, &files.staging}) {
        check(plainFileName(*file) && file->front() != '.', "a file name that leaves or hides");
    }
    check(files.socket.size() <= binderhost::kMaxSocketFileName, "a socket name that cannot fit");
    check(endsWith(files.socket, kSocketSuffix) && endsWith(files.lock, kLockSuffix),
          "the files lack their suffixes");
    // The name comes back from its socket file: two names never share a file.
    std::string back = files.socket.substr(0, files.socket.size() - 5);
    std::replace(back.begin(), back.end(), '@', '/');
    check(back == name, "the socket file does not give the name back");
}

struct Directory {
    zvfuzz::TempDir dir;
    Directory() { android::host::setServiceDirectory(dir.path()); }
};

Directory& directory() {
    static Directory* d = new Directory;
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(data[i]));
        }
    }
    lines.push_back(line);
    checkName(lines[0]);

    const std::string& path = directory().dir.path();
    check(!path.empty(), "no directory");
    std::set<std::string> created, held;
    std::vector<zvfuzz::Fd> locks;
    for (size_t i = 1; i < lines.size() && i <= 16; ++i) {
        if (lines[i].empty()) continue;
        const bool hold = lines[i][0] & 1;
        const std::string file = lines[i].substr(1);
        if (!plainFileName(file) || created.count(file)) continue;
        zvfuzz::Fd fd(::open((path + "/" + file).c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) continue;
        created.insert(file);
        if (hold && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            held.insert(file);
            locks.push_back(std::move(fd));
        }
    }

    std::vector<std::string> expected;
    for (const std::string& file : created) {
        if (!endsWith(file, kSocketSuffix)) continue;
        std::string name = file.substr(0, file.size() - 5);
        std::replace(name.begin(), name.end(), '@', '/');
        ServiceFiles files;
        if (binderhost::serviceFiles(name, &files) && files.socket == file &&
            held.count(files.lock)) {
            expected.push_back(name);
        }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> listed;
    for (const android::String16& name : android::defaultServiceManager()->listServices())
        listed.emplace_back(android::String8(name).c_str());
    check(listed == expected, "the listing is not the live services");

    locks.clear();
    for (const std::string& file : created)
        ::unlink((path + "/" + file).c_str());
    return 0;
}
