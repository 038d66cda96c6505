// Memory files (memfd) for tests and fuzzers that play a peer which shares a region: made with
// the size and seals a case asks for, written through a mapping, and counted where this process
// maps them.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../platform/transport/UniqueFd.h"

namespace zvtest {

// The seals a well-formed region carries.
constexpr int kRegionSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// A memory file named `name` of `size` bytes holding `bytes` at `at`, with `seals` added; invalid
// when it cannot be made, or the bytes do not fit.
inline binderhost::UniqueFd memoryFile(size_t size, int seals,
                                       const std::vector<uint8_t>& bytes = {}, size_t at = 0,
                                       const char* name = "zvtest-region") {
    if (at > size || bytes.size() > size - at) return {};
    binderhost::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return {};
    if (!bytes.empty() && ::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
                                  static_cast<ssize_t>(bytes.size())) {
        return {};
    }
    if (seals != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return {};
    return fd;
}

// A writable shared mapping of a memory file, unmapped when it goes.
class Mapping {
  public:
    Mapping(int fd, size_t size) : mSize(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        mData = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Mapping() {
        if (mData) ::munmap(mData, mSize);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }

  private:
    uint8_t* mData = nullptr;
    size_t mSize = 0;
};

// The mappings of memory files named `name` that the process `pid` ("self" for this one) has.
inline int mappingsOf(const std::string& pid, const char* name = "zvtest-region") {
    std::ifstream maps("/proc/" + pid + "/maps");
    const std::string mark = std::string("/memfd:") + name;
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(mark) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace zvtest
