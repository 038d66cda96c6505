// The operations of IZvChipSrvTovra as zvcall knows them: one row each, with its transaction
// code, arguments and result. The rows drive calling, the help texts, describe and decoding
// alike; the argument and result types of the nine service methods come from the interface's
// own declarations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <binder/Status.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

#include "Values.h"

namespace zvcall {

using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;

struct Param {
    const char* name;
    ValueType type;
};

// Calls a service method through the interface (a proxy of the service), with arguments already
// checked; its result goes to `result` as JSON when the status is OK.
using Invoke = ::android::binder::Status (*)(IZvChipSrvTovra& chip, const std::vector<json>& args,
                                             json* result);

struct Method {
    const char* name;
    uint32_t code;
    std::vector<Param> args;  // in wire order
    Param result;
    // The service refuses a request that carries data after its arguments.
    bool endsAfterArgs;
    bool oneway;
    const char* summary;
    const char* alias;  // a short name for the command line, or null
    // Null for the version and hash queries, which are sent as they are: the proxy answers them
    // from a cache and has no way to say why a fetch failed.
    Invoke invoke;
};

// The nine service methods in code order, then the version and hash queries.
const std::vector<Method>& methods();
const Method* findMethod(std::string_view nameOrAlias);
const Method* findMethod(uint32_t code);
// Every method name, for suggestions.
std::vector<std::string> methodNames();

}  // namespace zvcall
