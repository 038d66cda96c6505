// The superproject's own program: it uses the library, and holds an unused variable that its
// -Wall warns about, which must stay a warning.
#include <binder/Parcel.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

int main() {
    int unusedInTheSuperproject = 0;
    ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload payload;
    payload.intValue1 = 7;
    ::android::Parcel parcel;
    return parcel.writeParcelable(payload) == ::android::OK ? 0 : 1;
}
