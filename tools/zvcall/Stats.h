// zvcall stats: the per-method statistics of a running service, asked through the transport's
// meta transaction (android::host::remoteMethodStats), as a table or JSON.
#pragma once

#include <string>

#include <binder/IBinder.h>
#include <utils/StrongPointer.h>

#include "Call.h"

namespace zvcall {

// Asks the service behind `binder` (registered as `name`) for its statistics, then, with
// `reset`, starts them afresh. Prints the table unless `asJson` (the outcome's result holds it
// then). A service whose process keeps no statistics (BINDER_STATS=0) is exit 1, with the reason.
Outcome serviceStats(const ::android::sp<::android::IBinder>& binder, const std::string& name,
                     bool reset, bool asJson);

}  // namespace zvcall
