// Private scratch directories for tests and test programs, under $TMPDIR (or /tmp when it is
// unset), so that a run can be pointed at another file system or kept off a shared /tmp.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zvtest {

// Makes a fresh directory (mode 0700) named <prefix>-XXXXXX; its path, or "" when it failed.
inline std::string makeTempDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    return ::mkdtemp(path.data()) ? path : std::string();
}

// Removes `path` and everything in it (symbolic links are removed, not followed).
inline void removeTree(const std::string& path) {
    if (path.empty()) return;
    ::nftw(
            path.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
}

// The names in `dir` (without "." and ".."), sorted; none when it cannot be read.
inline std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh directory, removed with everything in it at the end; path() is "" when it could not
// be made.
class TempDir {
  public:
    // `prefix` names the directory's owner, to tell leftovers apart.
    explicit TempDir(const char* prefix = "zvtest") : mPath(makeTempDir(prefix)) {}
    ~TempDir() { removeTree(mPath); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};

}  // namespace zvtest
