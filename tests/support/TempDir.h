// A fresh private directory under $TMPDIR (or /tmp), removed with everything in it at the end.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zvtest {

class TempDir {
  public:
    // `prefix` names the directory's owner, to tell leftovers apart.
    explicit TempDir(const char* prefix = "zvtest") {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data())) mPath = tmpl;
    }
    ~TempDir() {
        if (mPath.empty()) return;
        ::nftw(
                mPath.c_str(),
                [](const char* path, const struct stat*, int, struct FTW*) {
                    return ::remove(path);
                },
                16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Empty when the directory could not be made.
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};

}  // namespace zvtest
