// transport_fairness_client: a well-behaved client of the fairness tests, in its own process so
// that the test can bound its wait on it and kill it should it hang.
//
// Looks up --name in --dir (--lookup check: checkService, get: getService), then, with --call,
// makes one echo call. It reports on fd 3: kNotifyOutcome, then two int32 words: an Outcome, and
// the milliseconds that the lookup took.
//
// With --watch it stays: after the lookup it links a death recipient, reports kNotifyLinked (or
// kNotifyFailed), and then answers commands on stdin: kCommandCall makes one echo call and reports
// kNotifyCallOk or kNotifyCallFailed. Its recipient reports kNotifyDied whenever it runs.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include "FairnessProtocol.h"
#include "TestProtocol.h"

using namespace android;
using namespace transport_test;

namespace {

constexpr int kNotifyFd = 3;

void notify(const void* bytes, size_t len) {
    [[maybe_unused]] ssize_t n = ::write(kNotifyFd, bytes, len);
}
void notify(char c) {
    notify(&c, 1);
}

bool echoCall(const sp<IBinder>& binder) {
    Parcel data, reply;
    data.writeInt32(0x5eed);
    return binder->transact(kEcho, data, &reply) == OK && reply.dataSize() == data.dataSize() &&
           std::memcmp(reply.data(), data.data(), data.dataSize()) == 0;
}

class Recipient : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>&) override { notify(kNotifyDied); }
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir, name, lookup = "check";
    bool call = false, watch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--lookup" && i + 1 < argc) {
            lookup = argv[++i];
        } else if (arg == "--call") {
            call = true;
        } else if (arg == "--watch") {
            watch = true;
        } else {
            std::fprintf(stderr, "transport_fairness_client: bad argument %s\n", arg.c_str());
            return 64;
        }
    }
    if (dir.empty() || name.empty() || (lookup != "check" && lookup != "get")) return 64;
    host::setServiceDirectory(dir);

    const auto start = std::chrono::steady_clock::now();
    const sp<IBinder> binder =
            lookup == "get" ? defaultServiceManager()->getService(String16(name.c_str()))
                            : defaultServiceManager()->checkService(String16(name.c_str()));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);

    if (watch) {
        auto recipient = sp<Recipient>::make();
        notify(binder && binder->linkToDeath(recipient) == OK ? kNotifyLinked : kNotifyFailed);
        char c;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != kCommandQuit) {
            if (c == kCommandCall)
                notify(binder && echoCall(binder) ? kNotifyCallOk : kNotifyCallFailed);
        }
        return host::shutdownTransport() == OK ? 0 : 1;
    }

    Outcome outcome = binder ? Outcome::kFound : Outcome::kNotFound;
    if (binder && call) outcome = echoCall(binder) ? Outcome::kCallOk : Outcome::kCallFailed;
    const int32_t words[2] = {static_cast<int32_t>(outcome), static_cast<int32_t>(took.count())};
    char message[1 + sizeof(words)] = {kNotifyOutcome};
    std::memcpy(message + 1, words, sizeof(words));
    notify(message, sizeof(message));
    return host::shutdownTransport() == OK ? 0 : 1;
}
