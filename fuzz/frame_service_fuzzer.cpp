// The serving side of the transport on arbitrary bytes from a client, its replies by the socket;
// see FrameServiceTarget.h.
#include "FrameServiceTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zvfuzz::serving::serveInput(data, size, zvfuzz::serving::Replies::kBySocket);
}
