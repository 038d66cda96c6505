// transport_chip_service: a real IZvChipSrvTovra service in its own process, for the
// end-to-end test of the interface over the transport.
//
// Registers under --name in --dir, writes 'R' on fd 3 once registered, serves until its stdin
// ends or says 'q', then shuts the transport down and returns from main. Every method answers a
// value derived from its arguments, so that the test can tell each one apart.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

using android::binder::Status;
using vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

namespace {

class ChipService : public BnZvChipSrvTovra {
  public:
    Status getTovraTestResult(int32_t* result) override {
        *result = 11;
        return Status::ok();
    }
    Status tovraTest(int32_t* result) override {
        *result = 22;
        return Status::ok();
    }
    Status tovraTestAsyn(std::string* result) override {
        *result = "asyn: gr\xc3\xbc\xc3\x9f";
        return Status::ok();
    }
    Status sendBTStatus(bool btStatus, int32_t* result) override {
        *result = btStatus ? 101 : 100;
        return Status::ok();
    }
    Status stopTovraTest(int32_t* result) override {
        *result = 33;
        return Status::ok();
    }
    Status test(int32_t*) override { return Status::fromServiceSpecificError(42, "busy"); }
    Status setCommReq(const MsgPayload& request, int32_t* result) override {
        *result = request.intValue1 * 1000 + static_cast<int32_t>(request.byteArray.size());
        return Status::ok();
    }
    Status getCommReq(int32_t selector, MsgPayload* response) override {
        response->intValue1 = selector;
        response->intValue2 = -selector;
        response->intArray = {selector, selector + 1};
        response->stringValue = android::String16(("selector " + std::to_string(selector)).c_str());
        response->stringArray = {android::String16("x"), android::String16()};
        response->byteArray = {1, 2, 3};
        return Status::ok();
    }
    Status tovraMsgExchange(const MsgPayload& request, MsgPayload* response) override {
        *response = request;
        response->intValue1 += 1;
        return Status::ok();
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir, name;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--dir") dir = argv[i + 1];
        if (arg == "--name") name = argv[i + 1];
    }
    if (dir.empty() || name.empty()) return 64;
    android::host::setServiceDirectory(dir);
    android::ProcessState::self()->startThreadPool();
    auto service = android::sp<ChipService>::make();
    const char ready = android::defaultServiceManager()->addService(android::String16(name.c_str()),
                                                                    service) == android::OK
                               ? 'R'
                               : 'F';
    [[maybe_unused]] ssize_t n = ::write(3, &ready, 1);
    if (ready != 'R') return 1;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != 'q') {
    }
    return android::host::shutdownTransport() == android::OK ? 0 : 1;
}
