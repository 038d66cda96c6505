// A remote binder for one process: calls through it cross a real parcel boundary.
//
// makeLoopbackBinder(target) wraps a local binder the way a transport would: it answers
// queryLocalInterface with null (so IFoo::asInterface builds a real proxy), and each transact
// copies the request's bytes into a fresh parcel, runs target->transact on it, and copies the
// reply's bytes back into the caller's reply. Nothing but bytes passes between the two sides, and
// descriptors as a transport passes them: each side's parcel owns duplicates of the other's.
// Useful for unit-testing a service and its clients without a second process.
//
// killLoopbackBinder(loopback) makes it die as a remote binder does when its service's process
// dies, so that a client's death handling can be tested in one process: afterwards every
// transact returns DEAD_OBJECT, isBinderAlive() is false and linkToDeath returns DEAD_OBJECT.
// Until then the binder keeps its death recipients weakly, as a remote binder does, and
// unlinkToDeath removes them. Calls already inside the target finish as they would have; the
// target itself lives on (a new loopback binder around it is a restarted service).
#pragma once

#include <binder/IBinder.h>

namespace android {

sp<IBinder> makeLoopbackBinder(const sp<IBinder>& target);

// Kills a binder made by makeLoopbackBinder. Each linked recipient that is still alive has its
// binderDied run exactly once, on a thread other than the caller's; kill returns after they all
// have returned, so their effects are visible to the caller at once (do not call it holding a
// lock that a recipient takes). OK; DEAD_OBJECT when it was killed before (no recipient runs
// again); BAD_VALUE for null or a binder that is not a loopback binder; WOULD_BLOCK, with the
// binder left alive, when no thread can be started for the recipients.
status_t killLoopbackBinder(const sp<IBinder>& loopback);

}  // namespace android
