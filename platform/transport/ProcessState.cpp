// ProcessState: the process's handle on its binder thread pool.
#include <binder/ProcessState.h>

#include "ThreadPool.h"
#include "TransportLifetime.h"

namespace android {

sp<ProcessState> ProcessState::self() {
    static const sp<ProcessState> instance(new ProcessState());
    return instance;
}

void ProcessState::startThreadPool() {
    binderhost::transportInUse();
    binderhost::ThreadPool::instance().start();
}

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    binderhost::ThreadPool::instance().setMaxThreads(maxThreads);
    return OK;
}

size_t ProcessState::getThreadPoolMaxTotalThreadCount() const {
    return binderhost::ThreadPool::instance().maxThreads();
}

}  // namespace android
