// The serving side of this process: one listening socket per registered service, one I/O
// thread that accepts connections and reads frames, and the binder threads (ThreadPool) that
// run each transaction and write its reply.
//
// The I/O thread reads a connection only while no transaction of it is waiting or being served
// (each connection is armed one-shot and re-armed after its reply), so a client can have one
// transaction in the service per connection, and no client can crowd out the others. It also
// drops connections whose frame is malformed, too large, or stalled past the frame deadline,
// and puts accepting off for a moment when file descriptors run out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <binder/IBinder.h>

#include "Frame.h"
#include "ServiceDirectory.h"
#include "Socket.h"
#include "UniqueFd.h"

namespace binderhost {

class ServiceHost {
  public:
    static ServiceHost& instance();

    // Registers `binder` under `name` in the service directory at `dirPath`.
    android::status_t addService(const std::string& dirPath, const ServiceFiles& files,
                                 const android::sp<android::IBinder>& binder);
    // Stops the I/O thread and removes this process's service sockets; connections stay open
    // for the transactions that binder threads are still serving.
    void stopAccepting();
    // Closes every connection. Call once no binder thread runs.
    void closeConnections();
    // Makes the serving thread's next readiness wait fail (for tests): when it runs, returns
    // once it has failed; otherwise the next serving thread fails at its first wait.
    void injectFailure();

    // Across fork() (TransportLifetime.cpp): prepare takes the lock, parent gives it back, child
    // closes its copies of every listener, name lock and connection, and gives it back.
    void forkPrepare();
    void forkParent();
    void forkChild();

  private:
    struct Listener {
        UniqueFd dir;
        UniqueFd lock;
        UniqueFd fd;
        ServiceFiles files;
        android::sp<android::IBinder> binder;
        uint64_t instance = 0;
        size_t connections = 0;
        bool armed = false;
        bool retryPending = false;  // accepting put off until retryAt
        Deadline retryAt;
    };
    struct Connection {
        uint64_t id = 0;
        uint64_t listener = 0;
        UniqueFd fd;
        PeerCredentials peer;
        android::sp<android::IBinder> binder;
        FrameReader reader;     // I/O thread only
        bool midFrame = false;  // I/O thread only
        Deadline frameStart;    // I/O thread only
    };

    ServiceHost() = default;
    ~ServiceHost();

    android::status_t startLocked();
    void run();
    // The serving thread's readiness wait failed: records `failure`, and ends every listener
    // and connection so that clients see the services gone.
    void failed(const SysResult& failure);
    void acceptLocked(uint64_t id, Listener& listener);
    void readable(const std::shared_ptr<Connection>& conn);
    void serve(const std::shared_ptr<Connection>& conn, FrameHeader header,
               std::vector<uint8_t> payload);
    void rearm(const std::shared_ptr<Connection>& conn);
    void drop(const std::shared_ptr<Connection>& conn);
    void dropLocked(const std::shared_ptr<Connection>& conn);
    void armLocked(uint64_t id, Listener& listener, bool on);
    int timeoutLocked(Deadline now);
    void expireLocked(Deadline now);

    // Guards everything below; taken alone (never while another transport lock is held).
    std::mutex mLock;
    std::condition_variable mFailed;
    UniqueFd mEpoll;
    UniqueFd mWake;
    std::thread mIoThread;
    bool mStopping = false;
    // OK, or the failure that ended the serving thread: every later addService returns it,
    // until closeConnections() (at shutdown) clears it.
    android::status_t mFailure = android::OK;
    uint64_t mNextId = 1;
    std::map<uint64_t, Listener> mListeners;
    std::map<uint64_t, std::shared_ptr<Connection>> mConnections;
};

}  // namespace binderhost
