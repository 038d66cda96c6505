#include "ThreadState.h"

namespace binderhost {

int32_t& threadStrictModePolicy() {
    thread_local int32_t policy = 0;
    return policy;
}

}  // namespace binderhost
