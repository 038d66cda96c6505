// Decoding of this interface's requests and replies, one row per item, as the service and the
// client read them: the interface token, the arguments, the status header and the result, with
// each item's offset and bytes. A request or reply that the reading side would refuse ends the
// rows with the status that side would see and the offset where it arose.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <utils/Errors.h>

#include "Methods.h"
#include "Values.h"

namespace zvcall {

struct Row {
    size_t offset = 0;
    size_t size = 0;
    std::string bytes;  // hex of the item's bytes
    std::string type;
    std::string field;
    json value;
    std::string note;
};

struct Decoded {
    std::vector<Row> rows;
    bool ok = true;
    std::string status;  // when !ok: the status name (NOT_ENOUGH_DATA, BAD_TYPE, ...)
    int64_t code = 0;    // and its value
    size_t offset = 0;   // when !ok: where decoding stopped
    std::string message;
};

Decoded decodeRequest(const Method& method, const std::vector<uint8_t>& bytes);
Decoded decodeReply(const Method& method, const std::vector<uint8_t>& bytes);

// The rows as a table, and the failure as its last line.
void printDecoded(const Decoded& decoded, FILE* out);
json decodedToJson(const Decoded& decoded);
// OK with `result`, or the decoding failure (exit 2) with `result` beside it.
struct Outcome;
Outcome decodedOutcome(const Decoded& decoded, json result);
// "NOT_ENOUGH_DATA at offset 12: selector (int32)"
std::string failureText(const Decoded& decoded);

}  // namespace zvcall
