// The serving side of the transport on arbitrary bytes from a client, frames whose bodies lie in
// shared regions among them, its replies through a region of its own once the client offered to
// take them so; see FrameServiceTarget.h.
#include "FrameServiceTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zvfuzz::serving::serveInput(data, size, zvfuzz::serving::Replies::kInRegions);
}
