// The operations of IZvChipSrvTovra as zvcall knows them: one row each, with its transaction
// code, arguments and result. The rows drive calling, the help texts and decoding alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Values.h"

namespace zvcall {

struct Param {
    const char* name;
    ValueType type;
};

struct Method {
    const char* name;
    uint32_t code;
    std::vector<Param> args;  // in wire order
    Param result;
    // The service refuses a request that carries data after its arguments.
    bool endsAfterArgs;
    const char* summary;
    const char* alias;  // a short name for the command line, or null
};

// The nine service methods in code order, then the version and hash queries.
const std::vector<Method>& methods();
const Method* findMethod(std::string_view nameOrAlias);
const Method* findMethod(uint32_t code);

}  // namespace zvcall
