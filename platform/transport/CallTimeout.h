// The time a ScopedCallTimeout gives the calls of its thread (<binder/HostTransport.h>).
#pragma once

#include "Syscall.h"

namespace binderhost {

// When a call that starts now on this thread runs out of time: Deadline::max() when the thread
// has no guard, which is one thread-local read.
Deadline callDeadline();

}  // namespace binderhost
