// A program outside the repository, built against the installed package only. Each check is a
// row of kChecks; the program prints one line per check and exits 0 only when all of them pass.
#include <cstdio>
#include <string>

#include <binder/IInterface.h>
#include <binder/LoopbackBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

namespace {

using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::String16;
using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

// A MsgPayload written with the platform's parcelable framing reads back equal.
bool msgPayloadRoundTrips() {
    MsgPayload sent;
    sent.intValue1 = 1;
    sent.intValue2 = -2;
    sent.intArray = {3, 4, 5};
    sent.stringValue = String16(u"installed");
    sent.stringArray = {String16(u"a"), String16(u"\u00e9")};
    sent.byteArray = {0x00, 0xff, 0x7f};

    // The write leaves the parcel's position behind the last byte written, and a read starts at
    // that position. Without the rewind to 0, readParcelable would start after the payload instead
    // of at its first byte.
    Parcel parcel;
    if (parcel.writeParcelable(sent) != OK) return false;
    parcel.setDataPosition(0);
    MsgPayload received;
    if (parcel.readParcelable(&received) != OK) return false;
    // Equality decides the result. The two toString texts are printed only to show which member
    // differs when it fails.
    if (received != sent) {
        std::printf("  sent     %s\n  received %s\n", sent.toString().c_str(),
                    received.toString().c_str());
        return false;
    }
    return true;
}

// A service built on the installed stub: each method answers from its arguments.
class EchoService : public BnZvChipSrvTovra {
  public:
    Status getTovraTestResult(int32_t* r) override { return answer(r, 1); }
    Status tovraTest(int32_t* r) override { return answer(r, 2); }
    Status tovraTestAsyn(std::string* r) override {
        *r = "async \xe2\x9c\x93";
        return Status::ok();
    }
    Status sendBTStatus(bool on, int32_t* r) override { return answer(r, on ? 41 : 40); }
    Status stopTovraTest(int32_t* r) override { return answer(r, 5); }
    Status test(int32_t* r) override { return answer(r, 6); }
    // The sum shows that both integers arrived. With the 30 and 12 that the check below sends, the
    // answer is 42, and losing or swapping in a zero for either would change it.
    Status setCommReq(const MsgPayload& request, int32_t* r) override {
        return answer(r, request.intValue1 + request.intValue2);
    }
    Status getCommReq(int32_t selector, MsgPayload* response) override {
        response->intValue1 = selector;
        response->stringValue = String16(u"from the service");
        return Status::ok();
    }
    // Copying the request and then appending 99 makes the reply depend on what arrived and also
    // differ from it, so a request merely handed back does not pass for an answer.
    Status tovraMsgExchange(const MsgPayload& request, MsgPayload* response) override {
        *response = request;
        response->intArray.push_back(99);
        return Status::ok();
    }

  private:
    // Sets the out-parameter and returns an OK status, so each int32 method above is a single
    // expression. For example, sendBTStatus(true) answers 41 and sendBTStatus(false) answers 40.
    static Status answer(int32_t* r, int32_t value) {
        *r = value;
        return Status::ok();
    }
};

// Prints only on a mismatch and returns the outcome, so that callers can chain it behind ok() with
// &&.
bool same(const char* what, const std::string& got, const std::string& want) {
    if (got == want) return true;
    std::printf("  %s: got %s, want %s\n", what, got.c_str(), want.c_str());
    return false;
}

bool ok(const char* what, const Status& status) {
    if (status.isOk()) return true;
    std::printf("  %s: %s\n", what, status.toString8().c_str());
    return false;
}

// The stub wrapped in the loopback binder, reached through asInterface: every call crosses a
// parcel boundary, and asInterface hands out a proxy rather than the service itself.
bool serviceAnswersThroughAProxy() {
    auto service = sp<EchoService>::make();
    sp<IZvChipSrvTovra> client =
            IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(service));
    // The cast turns the service pointer into the interface type, so both sides compare the same
    // base subobject. If asInterface gave back the service, the calls below would be direct and no
    // parcel would be tested.
    if (client == nullptr || client.get() == static_cast<IZvChipSrvTovra*>(service.get())) {
        std::printf("  asInterface did not give a proxy\n");
        return false;
    }

    MsgPayload request;
    request.intValue1 = 30;
    request.intValue2 = 12;
    request.byteArray = {1, 2, 3};
    // The expected reply of tovraMsgExchange, built the same way EchoService builds it: the
    // request plus one trailing 99 in intArray.
    MsgPayload echoed = request;
    echoed.intArray.push_back(99);

    bool passed = true;
    // Shared by all the int32 calls below. The lambda captures it by reference and reads it in its
    // body, which runs after the call in its argument list has finished, so it sees the value that
    // call stored.
    int32_t i = -1;
    const auto int32Call = [&](const char* name, const Status& status, int32_t want) {
        // The order of the operands matters. A failed status skips same(), so a value left by an
        // earlier call is not compared, and passed stands last so that an earlier failure does not
        // keep this check from running and printing.
        passed = ok(name, status) && same(name, std::to_string(i), std::to_string(want)) && passed;
    };
    int32Call("getTovraTestResult", client->getTovraTestResult(&i), 1);
    int32Call("tovraTest", client->tovraTest(&i), 2);
    int32Call("sendBTStatus", client->sendBTStatus(true, &i), 41);
    int32Call("stopTovraTest", client->stopTovraTest(&i), 5);
    int32Call("test", client->test(&i), 6);
    int32Call("setCommReq", client->setCommReq(request, &i), 42);

    std::string text;
    // The && also orders the work: the call inside ok() fills text before same() reads it.
    passed = ok("tovraTestAsyn", client->tovraTestAsyn(&text)) &&
             same("tovraTestAsyn", text, "async \xe2\x9c\x93") && passed;

    MsgPayload response;
    passed = ok("getCommReq", client->getCommReq(-8, &response)) &&
             same("getCommReq", std::to_string(response.intValue1), "-8") && passed;
    // response still holds the values from getCommReq, including its string. The comparison with
    // echoed therefore expects the exchange to replace them and not just add to them.
    passed = ok("tovraMsgExchange", client->tovraMsgExchange(request, &response)) &&
             same("tovraMsgExchange", response.toString(), echoed.toString()) && passed;

    passed = same("getInterfaceVersion", std::to_string(client->getInterfaceVersion()), "2") &&
             passed;
    passed = same("getInterfaceHash", client->getInterfaceHash(), service->interfaceHash) && passed;
    // The hash comparison above would also pass if both sides were empty, so the length is checked
    // separately.
    passed = same("interfaceHash length", std::to_string(service->interfaceHash.size()), "40") &&
             passed;
    return passed;
}

struct Check {
    const char* name;
    bool (*run)();
};

const Check kChecks[] = {
        {"MsgPayload round trip through writeParcelable/readParcelable", msgPayloadRoundTrips},
        {"a stub-based service answers all nine methods, version and hash through a proxy",
         serviceAnswersThroughAProxy},
};

}  // namespace

int main() {
    int failed = 0;
    for (const Check& check : kChecks) {
        const bool passed = check.run();
        std::printf("%s: %s\n", passed ? "ok" : "FAILED", check.name);
        // A failure is counted and the loop goes on, so one run reports the outcome of every row.
        if (!passed) ++failed;
    }
    // The count is reduced to 0 or 1 because an exit status may keep only its low eight bits,
    // where a count of 256 would read as success.
    return failed == 0 ? 0 : 1;
}
