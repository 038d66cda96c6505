// IPCThreadState: the binder state of the calling thread.
//
// During a transaction served on this thread, getCallingPid() and getCallingUid() name the
// process that sent it, as the kernel recorded it for the connection; at any other time they
// name this process.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace android {

class IPCThreadState {
  public:
    // This thread's state; lives as long as the thread.
    static IPCThreadState* self();

    // Serves transactions on this thread until the transport shuts down
    // (android::host::shutdownTransport, or process exit).
    void joinThreadPool(bool isMain = true);

    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    // The strict-mode policy written into the interface token of this thread's requests.
    void setStrictModePolicy(int32_t policy);
    int32_t getStrictModePolicy() const;

    // Sends nothing: a host transport never holds back commands.
    void flushCommands() {}

    IPCThreadState(const IPCThreadState&) = delete;
    IPCThreadState& operator=(const IPCThreadState&) = delete;

  private:
    IPCThreadState() = default;
    ~IPCThreadState() = default;
};

}  // namespace android
