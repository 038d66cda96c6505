// Transaction records (BINDER_RECORD_FILE): reading them back, and annotating each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Values.h"

namespace zvcall {

struct Record {
    size_t line = 0;
    std::string time;
    int64_t pid = 0;
    std::string direction;  // "sent" or "served"
    std::string service;
    uint32_t code = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> request;
    int32_t status = 0;  // the transaction's status_t
    bool hasReply = false;
    std::vector<uint8_t> reply;
};

// Reads every record of the file; false, with the file's line and what is wrong, otherwise.
bool readRecords(const std::string& path, std::vector<Record>* out, std::string* error);

// "#3 sent getCommReq (code 8) to NAME, flags 0, pid 12, at TIME: OK"
std::string describe(const Record& record);

struct Outcome;
// Every record with its request and reply decoded: printed as it goes, or (asJson) as the
// outcome's result. A record that does not decode makes the outcome that failure (exit 2).
Outcome decodeRecords(const std::vector<Record>& records, bool asJson);

}  // namespace zvcall
