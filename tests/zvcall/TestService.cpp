// zvcall_test_service: the reference chip service under the default instance, or with
// --changed a variant whose tovraMsgExchange answers differently, so that a replay of
// recorded transactions has something to find.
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

}  // namespace

int main(int argc, char** argv) {
    const bool changed = argc > 1 && std::strcmp(argv[1], "--changed") == 0;
    const ::android::sp<zvexample::ChipService> service =
            changed ? ::android::sp<zvexample::ChipService>(
                              ::android::sp<ChangedChipService>::make())
                    : ::android::sp<zvexample::ChipService>::make();
    const ::android::String16 name =
            ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra::instanceName(
                    zvexample::kDefaultInstance);
    if (::android::defaultServiceManager()->addService(name, service) != ::android::OK) return 1;
    ::android::ProcessState::self()->startThreadPool();
    ::android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
