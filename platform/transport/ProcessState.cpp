// ProcessState: the process's handle on its binder thread pool.
#include <binder/ProcessState.h>

#include "Transport.h"

namespace android {

sp<ProcessState> ProcessState::self() {
    static const sp<ProcessState> instance(new ProcessState());
    return instance;
}

void ProcessState::startThreadPool() {
    // A first thread that cannot start is counted and reported by the pool, and tried again at
    // the next addService.
    binderhost::Transport::instance().pool().start();
}

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    binderhost::Transport::instance().settings().setMaxThreads(maxThreads);
    return OK;
}

size_t ProcessState::getThreadPoolMaxTotalThreadCount() const {
    return binderhost::Transport::instance().settings().maxThreads();
}

}  // namespace android
