#include "ThreadState.h"

namespace binderhost {

namespace {

// Initial-exec: every interface token reads it, and this model makes that one load instead of a
// call into the dynamic linker. A few bytes of static TLS, which the C library keeps in reserve
// even for a library that is opened at run time.
__attribute__((tls_model("initial-exec"))) thread_local int32_t tPolicy = 0;

}  // namespace

int32_t& threadStrictModePolicy() {
    return tPolicy;
}

}  // namespace binderhost
