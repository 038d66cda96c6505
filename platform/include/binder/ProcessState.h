// ProcessState: the process's binder thread pool.
//
// A service registers its binders and then gives the pool threads: startThreadPool() starts the
// first pooled thread, and the pool adds more while transactions wait and no pooled thread is
// free, up to the maximum (default 15). Threads that call IPCThreadState::joinThreadPool() serve
// as well, on top of that number, as on a device. Transactions that arrive before any thread
// serves wait for one. A pool thread that cannot be started (the process's thread limit) is
// counted (TransportStats::threadStartFailures) and reported on stderr, and the pool serves on
// with the threads it has; a first one is tried again at the next addService. The pool's
// threads are named binder:<pid>_<n>, n counting from 1 in hex.
#pragma once

#include <cstddef>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class ProcessState : public virtual RefBase {
  public:
    static sp<ProcessState> self();

    // Starts the first pooled thread; later calls do nothing.
    void startThreadPool();
    // The most threads the pool starts by itself (0 still lets startThreadPool start one).
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);
    size_t getThreadPoolMaxTotalThreadCount() const;

  private:
    ProcessState() = default;
    ~ProcessState() override = default;
};

}  // namespace android
