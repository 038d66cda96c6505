// zvchipsrvtovra-client: waits for the chip service and exercises every call once.
//
//   zvchipsrvtovra-client [--instance NAME]
//
// NAME is an instance ("default", the default) or a full service name; the client waits for it
// as long as it takes, and says in which service directory it waits.
// Prints one line per call and exits non-zero when a call fails in a way the reference service
// never answers. Shows the client side of the library: waitForService, asInterface through
// interface_cast, Status handling, out-parameters, and the remote's version and hash.
#include <cstdio>
#include <string>

#include <binder/IServiceManager.h>
#include <utils/String8.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

#include "../ServiceName.h"

#ifndef __ANDROID__
#include <binder/HostTransport.h>
#include <CLI/CLI.hpp>
#endif

using ::android::sp;
using ::android::String16;
using ::android::String8;
using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

namespace {

int gFailures = 0;

// Prints a call's outcome; `expectOk` false marks a service-specific error the caller expects.
void report(const char* call, const Status& status, const std::string& result,
            bool expectOk = true) {
    if (status.isOk()) {
        std::printf("%-28s ok: %s\n", call, result.c_str());
    } else {
        std::printf("%-28s %s\n", call, status.toString8().c_str());
    }
    if (status.isOk() != expectOk) ++gFailures;
}

}  // namespace

int main(int argc, char** argv) {
    std::string instance = zvexample::kDefaultInstance;
#ifndef __ANDROID__
    CLI::App app{"Waits for the chip service and calls every method once.",
                 "zvchipsrvtovra-client"};
    app.add_option("--instance", instance, "instance (e.g. default) or full service name")
            ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // a usage error: 2, as the other programs
    }
    const std::string where = " in " + ::android::host::serviceDirectory();
#else
    (void)argc;
    (void)argv;
    const std::string where;
#endif
    const String16 name = IZvChipSrvTovra::instanceName(instance);
    std::printf("waiting for %s%s\n", String8(name).c_str(), where.c_str());
    std::fflush(stdout);
    sp<IZvChipSrvTovra> chip = ::android::waitForService<IZvChipSrvTovra>(name);
    if (!chip) {
        std::fprintf(stderr, "zvchipsrvtovra-client: %s is not available%s\n",
                     String8(name).c_str(), where.c_str());
        return 1;
    }

    std::printf("remote interface version %d, hash %s\n", chip->getInterfaceVersion(),
                chip->getInterfaceHash().c_str());

    int32_t value = 0;
    std::string text;
    Status status = chip->tovraTest(&value);
    report("tovraTest()", status, std::to_string(value));
    status = chip->getTovraTestResult(&value);
    report("getTovraTestResult()", status, std::to_string(value));
    status = chip->tovraTestAsyn(&text);
    report("tovraTestAsyn()", status, '"' + text + '"');
    status = chip->stopTovraTest(&value);
    report("stopTovraTest()", status, std::to_string(value));
    status = chip->stopTovraTest(&value);
    report("stopTovraTest() again", status, std::to_string(value), /*expectOk=*/false);
    status = chip->sendBTStatus(true, &value);
    report("sendBTStatus(true)", status, std::to_string(value));
    status = chip->test(&value);
    report("test()", status, std::to_string(value));

    MsgPayload request;
    request.intValue1 = 7;
    request.intValue2 = -7;
    request.intArray = {1, 2, 3};
    request.stringValue = String16("hello chip");
    request.stringArray = {String16("alpha"), String16("beta")};
    request.byteArray = {0xde, 0xad, 0xbe, 0xef};
    status = chip->setCommReq(request, &value);
    report("setCommReq(request)", status, std::to_string(value));

    MsgPayload response;
    status = chip->getCommReq(0, &response);
    report("getCommReq(0)", status, response.toString());
    if (status.isOk() && response != request) ++gFailures;
    status = chip->getCommReq(5, &response);
    report("getCommReq(5)", status, response.toString(), /*expectOk=*/false);
    status = chip->tovraMsgExchange(request, &response);
    report("tovraMsgExchange(request)", status, response.toString());

    std::printf("%s\n", gFailures == 0 ? "all calls behaved" : "some calls failed");
    return gFailures == 0 ? 0 : 1;
}
