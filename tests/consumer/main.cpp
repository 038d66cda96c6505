// A program outside the repository, built against the installed package only. Each check is a
// row of kChecks; the program prints one line per check and exits 0 only when all of them pass.
#include <cstdio>

#include <binder/Parcel.h>
#include <utils/String16.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

namespace {

using ::android::OK;
using ::android::Parcel;
using ::android::String16;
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

    Parcel parcel;
    if (parcel.writeParcelable(sent) != OK) return false;
    parcel.setDataPosition(0);
    MsgPayload received;
    if (parcel.readParcelable(&received) != OK) return false;
    if (received != sent) {
        std::printf("  sent     %s\n  received %s\n", sent.toString().c_str(),
                    received.toString().c_str());
        return false;
    }
    return true;
}

struct Check {
    const char* name;
    bool (*run)();
};

const Check kChecks[] = {
        {"MsgPayload round trip through writeParcelable/readParcelable", msgPayloadRoundTrips},
};

}  // namespace

int main() {
    int failed = 0;
    for (const Check& check : kChecks) {
        const bool passed = check.run();
        std::printf("%s: %s\n", passed ? "ok" : "FAILED", check.name);
        if (!passed) ++failed;
    }
    return failed == 0 ? 0 : 1;
}
