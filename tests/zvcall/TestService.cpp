// zvcall_test_service: the reference chip service under the default instance, or a variant of
// it: with --changed its tovraMsgExchange answers differently, so that a replay of recorded
// transactions has something to find; with --stall its test() never returns, so that a call
// can time out after the lookup succeeded. Variants of its dump, for zvcall dump: --no-dump
// has none of its own (the default, which writes nothing); --endless-dump writes a line and
// never returns; --dump-after-return writes a line, returns, and goes on writing on a copy of
// the descriptor; --dump-closes-early writes a line and closes its end of the pipe before it
// returns.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include "ServiceName.h"
#include "service/ChipService.h"

namespace {

using zvexample::MsgPayload;

class ChangedChipService : public zvexample::ChipService {
  public:
    ::android::binder::Status tovraMsgExchange(const MsgPayload& request,
                                               MsgPayload* response) override {
        const ::android::binder::Status status = ChipService::tovraMsgExchange(request, response);
        response->intValue1 += 1;
        return status;
    }
};

class StalledChipService : public zvexample::ChipService {
  public:
    ::android::binder::Status test(int32_t*) override {
        for (;;)
            ::pause();  // until the process is killed
    }
};

// Writes all of `text` to `fd`; false once the reader has gone.
bool writeAll(int fd, const char* text) {
    for (size_t size = std::strlen(text); size > 0;) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class NoDumpChipService : public zvexample::ChipService {
  public:
    ::android::status_t dump(int fd, const ::android::Vector<::android::String16>& args) override {
        return ::android::IBinder::dump(fd, args);
    }
};

class EndlessDumpChipService : public zvexample::ChipService {
  public:
    ::android::status_t dump(int fd, const ::android::Vector<::android::String16>&) override {
        writeAll(fd, "the dump begins\n");
        for (;;)
            ::pause();  // until the process is killed
    }
};

class DumpAfterReturnChipService : public zvexample::ChipService {
  public:
    ::android::status_t dump(int fd, const ::android::Vector<::android::String16>&) override {
        writeAll(fd, "written before the return\n");
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // Writes on until the reader has gone (SIGPIPE is ignored: the write fails instead).
        std::thread([copy] {
            while (writeAll(copy, "written after the return\n")) {
            }
            ::close(copy);
        }).detach();
        return ::android::OK;
    }
};

class DumpClosesEarlyChipService : public zvexample::ChipService {
  public:
    ::android::status_t dump(int fd, const ::android::Vector<::android::String16>&) override {
        writeAll(fd, "the first and last line\n");
        // The descriptor is the request's, closed with it: its pipe end is ended here by putting
        // another file in its place.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup3(null, fd, O_CLOEXEC);
        ::close(null);
        return ::android::OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    ::android::sp<zvexample::ChipService> service;
    if (std::strcmp(mode, "--changed") == 0) {
        service = ::android::sp<ChangedChipService>::make();
    } else if (std::strcmp(mode, "--stall") == 0) {
        service = ::android::sp<StalledChipService>::make();
    } else if (std::strcmp(mode, "--no-dump") == 0) {
        service = ::android::sp<NoDumpChipService>::make();
    } else if (std::strcmp(mode, "--endless-dump") == 0) {
        service = ::android::sp<EndlessDumpChipService>::make();
    } else if (std::strcmp(mode, "--dump-after-return") == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        service = ::android::sp<DumpAfterReturnChipService>::make();
    } else if (std::strcmp(mode, "--dump-closes-early") == 0) {
        service = ::android::sp<DumpClosesEarlyChipService>::make();
    } else {
        service = ::android::sp<zvexample::ChipService>::make();
    }
    const ::android::String16 name =
            ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra::instanceName(
                    zvexample::kDefaultInstance);
    if (::android::defaultServiceManager()->addService(name, service) != ::android::OK) return 1;
    ::android::ProcessState::self()->startThreadPool();
    ::android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
