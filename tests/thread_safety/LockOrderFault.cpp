// Must not compile under ZVCHIPSRVTOVRA_THREAD_SAFETY_ANALYSIS: it takes two locks against their
// declared order, the fault the analysis is on to catch. Written with the bare attributes, so that
// it tests the compile options alone.
#include <mutex>

namespace {

class __attribute__((capability("mutex"))) Mutex {
  public:
    void lock() __attribute__((acquire_capability())) { mMutex.lock(); }
    void unlock() __attribute__((release_capability())) { mMutex.unlock(); }

  private:
    std::mutex mMutex;
};

class __attribute__((scoped_lockable)) Lock {
  public:
    explicit Lock(Mutex& mutex) __attribute__((acquire_capability(mutex))) : mMutex(mutex) {
        mMutex.lock();
    }
    ~Lock() __attribute__((release_capability())) { mMutex.unlock(); }

  private:
    Mutex& mMutex;
};

struct TwoLocks {
    Mutex first;
    Mutex second __attribute__((acquired_after(first)));
    int value __attribute__((guarded_by(first))) = 0;

    void setInTheWrongOrder() {
        Lock outer(second);
        Lock inner(first);
        value = 1;
    }
};

}  // namespace

int main() {
    TwoLocks locks;
    locks.setInTheWrongOrder();
    return 0;
}
