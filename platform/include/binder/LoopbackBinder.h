// A remote binder for one process: calls through it cross a real parcel boundary.
//
// makeLoopbackBinder(target) wraps a local binder the way a transport would: it answers
// queryLocalInterface with null (so IFoo::asInterface builds a real proxy), and each transact
// copies the request's bytes into a fresh parcel, runs target->transact on it, and copies the
// reply's bytes back into the caller's reply. Nothing but bytes passes between the two sides, and
// descriptors as a transport passes them: each side's parcel owns duplicates of the other's.
// Useful for unit-testing a service and its clients without a second process.
#pragma once

#include <binder/IBinder.h>

namespace android {

sp<IBinder> makeLoopbackBinder(const sp<IBinder>& target);

}  // namespace android
