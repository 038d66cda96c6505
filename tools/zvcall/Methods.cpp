#include "Methods.h"

#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

namespace zvcall {

using Bn = ::vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;

const std::vector<Method>& methods() {
    constexpr auto kInt = ValueType::kInt32;
    static const std::vector<Method> table = {
            {"getTovraTestResult",
             Bn::TRANSACTION_getTovraTestResult,
             {},
             {"result", kInt},
             false,
             "the result of the last self-test",
             nullptr},
            {"tovraTest",
             Bn::TRANSACTION_tovraTest,
             {},
             {"result", kInt},
             false,
             "runs a self-test",
             nullptr},
            {"tovraTestAsyn",
             Bn::TRANSACTION_tovraTestAsyn,
             {},
             {"result", ValueType::kString},
             false,
             "starts a self-test (the call still waits for its reply)",
             nullptr},
            {"sendBTStatus",
             Bn::TRANSACTION_sendBTStatus,
             {{"btStatus", ValueType::kBool}},
             {"result", kInt},
             true,
             "tells the chip whether Bluetooth is on",
             nullptr},
            {"stopTovraTest",
             Bn::TRANSACTION_stopTovraTest,
             {},
             {"result", kInt},
             false,
             "stops the running self-test",
             nullptr},
            {"test", Bn::TRANSACTION_test, {}, {"result", kInt}, false, "a test call", nullptr},
            {"setCommReq",
             Bn::TRANSACTION_setCommReq,
             {{"request", ValueType::kPayload}},
             {"result", kInt},
             true,
             "stores a request message",
             nullptr},
            {"getCommReq",
             Bn::TRANSACTION_getCommReq,
             {{"selector", kInt}},
             {"response", ValueType::kPayload},
             true,
             "reads a stored request message",
             nullptr},
            {"tovraMsgExchange",
             Bn::TRANSACTION_tovraMsgExchange,
             {{"request", ValueType::kPayload}},
             {"response", ValueType::kPayload},
             true,
             "sends a message and returns the chip's answer",
             nullptr},
            {"getInterfaceVersion",
             Bn::TRANSACTION_getInterfaceVersion,
             {},
             {"version", kInt},
             false,
             "the service's interface version",
             "version"},
            {"getInterfaceHash",
             Bn::TRANSACTION_getInterfaceHash,
             {},
             {"hash", ValueType::kString},
             false,
             "the service's interface hash",
             "hash"},
    };
    return table;
}

const Method* findMethod(std::string_view nameOrAlias) {
    for (const Method& m : methods()) {
        if (nameOrAlias == m.name || (m.alias && nameOrAlias == m.alias)) return &m;
    }
    return nullptr;
}

const Method* findMethod(uint32_t code) {
    for (const Method& m : methods()) {
        if (code == m.code) return &m;
    }
    return nullptr;
}

}  // namespace zvcall
