// Leaves a default implementation registered at exit. The library's statics go in reverse order
// of creation, so the registered implementation is released while `descriptor` still exists;
// its destructor checks that and reports. (Under the asan preset a read of a destroyed
// descriptor also fails the run.)
#include <cstring>

#include <unistd.h>

#include "InterfaceTestSupport.h"

namespace {

void say(const char* text) {
    (void)!::write(STDOUT_FILENO, text, std::strlen(text));
}

class ReleasedAtExit : public zvtest::RecordingService {
  public:
    ~ReleasedAtExit() override {
        const bool alive =
                zvtest::IZvChipSrvTovra::descriptor ==
                zvtest::String16(u"vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra");
        say(alive ? "default implementation released while the descriptor was alive\n"
                  : "descriptor already destroyed when the default implementation was released\n");
        if (!alive) ::_exit(1);
    }
};

}  // namespace

int main() {
    if (!zvtest::IZvChipSrvTovra::setDefaultImpl(zvtest::sp<ReleasedAtExit>::make())) return 1;
    say("registered; exiting\n");
    return 0;
}
