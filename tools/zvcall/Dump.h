// zvcall dump: the service's description of its state, which it writes into a pipe that travels
// with the request.
#pragma once

#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <utils/StrongPointer.h>

#include "Call.h"

namespace zvcall {

// Dumps the service behind `binder` with `args` (for the service), printing what it writes as it
// comes, or with `asJson` collecting it as the result. Reading ends once the call has returned
// and the pipe holds nothing more of what was written until then: a service that keeps writing
// on its copy afterwards is not waited for. A service without a dump of its own writes nothing
// and succeeds; one that never returns is cut by the command's deadline.
Outcome dumpService(const ::android::sp<::android::IBinder>& binder, const std::string& name,
                    const std::vector<std::string>& args, bool asJson);

}  // namespace zvcall
