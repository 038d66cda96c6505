// Per-thread state that the parcel and the transport share inside the platform.
#pragma once

#include <cstdint>

namespace binderhost {

// The calling thread's strict-mode policy, written into every interface token.
int32_t& threadStrictModePolicy();

}  // namespace binderhost
