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

struct RecordFile {
    std::string path;
    std::vector<Record> records;
    // Lines that are not records (a file cut short by a full disk ends in one): "PATH:LINE: why".
    std::vector<std::string> skipped;
};

// Reads every record of the file ("-": standard input). A line that is not a record is skipped
// with a warning on stderr naming its line; false, with the reason, when the file cannot be
// read or holds no record at all.
bool readRecords(const std::string& path, RecordFile* out, std::string* error);

// "#3 sent getCommReq (code 8) to NAME, flags 0, pid 12, at TIME: OK"
std::string describe(const Record& record);

struct Outcome;
// Every record with its request and reply decoded: printed as it goes, or (asJson) as the
// outcome's result. A record that does not decode makes the outcome that failure (exit 2).
Outcome decodeRecords(const RecordFile& file, bool asJson);

}  // namespace zvcall
