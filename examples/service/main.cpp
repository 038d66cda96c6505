// zvchipsrvtovra-service: serves the reference ChipService under an instance name.
//
//   zvchipsrvtovra-service [INSTANCE]
//
// INSTANCE defaults to "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/default". The same
// main() builds for a device: only the service manager and the thread pool are used.
#include <cstdio>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <utils/String8.h>

#include "ChipService.h"

using ::android::String16;
using ::android::String8;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;

int main(int argc, char** argv) {
    const String16 instance =
            argc > 1 ? String16(argv[1])
                     : String16(IZvChipSrvTovra::descriptor).append(String16("/default"));

    // The service is marked VINTF-stable by its stub base when it is constructed.
    auto service = ::android::sp<zvexample::ChipService>::make();
    const ::android::status_t err =
            ::android::defaultServiceManager()->addService(instance, service);
    if (err != ::android::OK) {
        std::fprintf(stderr, "zvchipsrvtovra-service: cannot register %s: %s\n",
                     String8(instance).c_str(), ::android::statusToString(err).c_str());
        return 1;
    }
    std::printf("zvchipsrvtovra-service: serving %s\n", String8(instance).c_str());
    std::fflush(stdout);

    // Binder threads serve the calls; this thread joins them and never returns.
    ::android::ProcessState::self()->setThreadPoolMaxThreadCount(4);
    ::android::ProcessState::self()->startThreadPool();
    ::android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
