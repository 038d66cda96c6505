// zvcall_test_service: the reference chip service under the default instance, or a variant of
// it: with --changed its tovraMsgExchange answers differently, so that a replay of recorded
// transactions has something to find; with --stall its test() never returns, so that a call
// can time out after the lookup succeeded.
#include <unistd.h>

#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    ::android::sp<zvexample::ChipService> service;
    if (std::strcmp(mode, "--changed") == 0) {
        service = ::android::sp<ChangedChipService>::make();
    } else if (std::strcmp(mode, "--stall") == 0) {
        service = ::android::sp<StalledChipService>::make();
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
