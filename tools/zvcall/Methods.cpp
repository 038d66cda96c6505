/*
 * Holds the table of methods zvcall can call and the lookups over it. For a service method the
 * argument and result types are taken at compile time from the interface's member function, so a
 * row cannot disagree with the declaration; names and flags are given by hand. Each such row also
 * carries an invoke function that turns JSON arguments into typed inputs, makes the call and turns
 * the output back into JSON. The two interface queries at the end of the table are written out and
 * have a null pointer in that place.
 */
#include "Methods.h"

#include <tuple>
#include <utility>

#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

namespace zvcall {
namespace {

using Bn = ::vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using ::android::binder::Status;

// A service method as the interface declares it: Status (IZvChipSrvTovra::*)(inputs..., out*).
template <auto Fn>
struct Declared;
template <class... P, Status (IZvChipSrvTovra::*Fn)(P...)>
struct Declared<Fn> {
    // The last parameter is the output pointer, the others are inputs: two parameters give one
    // input. A function without parameters would wrap this unsigned count around, so a listed
    // method needs its output pointer.
    static constexpr size_t kInputs = sizeof...(P) - 1;
    template <size_t I>
    using Input = std::decay_t<std::tuple_element_t<I, std::tuple<P...>>>;
    using Output = std::remove_pointer_t<std::tuple_element_t<kInputs, std::tuple<P...>>>;

    // Has the same signature for each method, which lets rows of different types keep a plain
    // pointer to it. The index sequence is what invokeWith expands into one conversion per input.
    static Status invoke(IZvChipSrvTovra& chip, const std::vector<json>& args, json* result) {
        return invokeWith(chip, args, result, std::make_index_sequence<kInputs>());
    }

    template <size_t... I>
    static Status invokeWith(IZvChipSrvTovra& chip, const std::vector<json>& args, json* result,
                             std::index_sequence<I...>) {
        // Input has references and const removed, so the tuple owns its values and they live until
        // the call is done.
        std::tuple<Input<I>...> inputs;
        std::string error;
        // The arguments were checked when they were parsed: none fails here.
        if (args.size() != kInputs || !(fromJson(args[I], &std::get<I>(inputs), &error) && ...)) {
            // Reached on a wrong argument count, with an empty error text, or on the first
            // argument that fails to convert. The count is tested first, so args[I] stays in
            // range.
            return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, error.c_str());
        }
        // The braces give a plain number a zero value instead of an undefined one, should the call
        // leave it unset.
        Output output{};
        Status status = (chip.*Fn)(std::get<I>(inputs)..., &output);
        // On a failed status the caller's `result` keeps what it had.
        if (status.isOk()) *result = toJson(output);
        return status;
    }

    // Pairs names with input types by position. Too few names make at() throw while the table is
    // being built; surplus names are ignored.
    template <size_t... I>
    static std::vector<Param> params(const std::vector<const char*>& names,
                                     std::index_sequence<I...>) {
        return {Param{names.at(I), valueTypeOf<Input<I>>()}...};
    }
};

template <auto Fn>
Method serviceMethod(const char* name, uint32_t code, std::vector<const char*> argNames,
                     const char* resultName, bool endsAfterArgs, const char* summary) {
    using D = Declared<Fn>;
    // Filled by position, so the order here must follow the members of Method, as must the two
    // rows written out in methods().
    return Method{name,
                  code,
                  D::params(argNames, std::make_index_sequence<D::kInputs>()),
                  {resultName, valueTypeOf<typename D::Output>()},
                  endsAfterArgs,
                  false,
                  summary,
                  nullptr,
                  &D::invoke};
}

}  // namespace

const std::vector<Method>& methods() {
    using I = IZvChipSrvTovra;
    // Built on the first call and kept until the program ends, so pointers from findMethod stay
    // valid. The flag after the result name, endsAfterArgs, is true in just the rows that take an
    // argument.
    static const std::vector<Method> table = {
            serviceMethod<&I::getTovraTestResult>("getTovraTestResult",
                                                  Bn::TRANSACTION_getTovraTestResult, {}, "result",
                                                  false, "the result of the last self-test"),
            serviceMethod<&I::tovraTest>("tovraTest", Bn::TRANSACTION_tovraTest, {}, "result",
                                         false, "runs a self-test"),
            serviceMethod<&I::tovraTestAsyn>(
                    "tovraTestAsyn", Bn::TRANSACTION_tovraTestAsyn, {}, "result", false,
                    "starts a self-test (the call still waits for its reply)"),
            serviceMethod<&I::sendBTStatus>("sendBTStatus", Bn::TRANSACTION_sendBTStatus,
                                            {"btStatus"}, "result", true,
                                            "tells the chip whether Bluetooth is on"),
            serviceMethod<&I::stopTovraTest>("stopTovraTest", Bn::TRANSACTION_stopTovraTest, {},
                                             "result", false, "stops the running self-test"),
            serviceMethod<&I::test>("test", Bn::TRANSACTION_test, {}, "result", false,
                                    "a test call"),
            serviceMethod<&I::setCommReq>("setCommReq", Bn::TRANSACTION_setCommReq, {"request"},
                                          "result", true, "stores a request message"),
            serviceMethod<&I::getCommReq>("getCommReq", Bn::TRANSACTION_getCommReq, {"selector"},
                                          "response", true, "reads a stored request message"),
            serviceMethod<&I::tovraMsgExchange>(
                    "tovraMsgExchange", Bn::TRANSACTION_tovraMsgExchange, {"request"}, "response",
                    true, "sends a message and returns the chip's answer"),
            {"getInterfaceVersion",
             Bn::TRANSACTION_getInterfaceVersion,
             {},
             {"version", ValueType::kInt32},
             false,
             false,
             "the service's interface version",
             "version",
             nullptr},
            {"getInterfaceHash",
             Bn::TRANSACTION_getInterfaceHash,
             {},
             {"hash", ValueType::kString},
             false,
             false,
             "the service's interface hash",
             "hash",
             nullptr},
    };
    return table;
}

const Method* findMethod(std::string_view nameOrAlias) {
    for (const Method& m : methods()) {
        // The alias is tested first, because comparing with a null character pointer is undefined.
        // "version" and "getInterfaceVersion" find the same row.
        if (nameOrAlias == m.name || (m.alias && nameOrAlias == m.alias)) return &m;
    }
    return nullptr;
}

// Looks a method up by its transaction code; null means that no row has it.
const Method* findMethod(uint32_t code) {
    for (const Method& m : methods()) {
        if (code == m.code) return &m;
    }
    return nullptr;
}

// Table order, each alias right after its method: 11 methods and 2 aliases give 13 names.
std::vector<std::string> methodNames() {
    std::vector<std::string> names;
    for (const Method& m : methods()) {
        names.emplace_back(m.name);
        if (m.alias) names.emplace_back(m.alias);
    }
    return names;
}

}  // namespace zvcall
