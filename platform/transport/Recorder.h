// Recording of transactions, for `zvcall decode` and `zvcall replay`.
//
// When BINDER_RECORD_FILE names a file, every transaction this process sends through the host
// transport or serves from it (but the transport's own statistics requests, which a replay must
// not send again) is appended there as one JSON object a line (time, pid,
// direction, service name, code, flags, request bytes, reply status and bytes). Recording is off
// unless the variable is set when the process first transacts; when off, recordingEnabled() is
// one relaxed atomic load and nothing else runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <utils/Errors.h>

namespace binderhost {

enum class RecordDirection { kSent, kServed };

bool recordingEnabled();

struct RecordedTransaction {
    RecordDirection direction = RecordDirection::kSent;
    const std::string* serviceName = nullptr;
    uint32_t code = 0;
    uint32_t flags = 0;
    const uint8_t* request = nullptr;
    size_t requestSize = 0;
    android::status_t replyStatus = android::OK;  // the transaction's status_t
    const uint8_t* reply = nullptr;               // null for one-way calls
    size_t replySize = 0;
};

// Appends one transaction; call only when recordingEnabled(). Never fails the transaction: a
// record that cannot be written is reported once on stderr, and leaves no part of itself in the
// file (a full disk or a file size limit cuts no record in half).
void recordTransaction(const RecordedTransaction& transaction);

// The most bytes of a record given to one write(2); a longer record takes several, which the
// record lock keeps together. For tests, which make records span many writes with a small one.
constexpr size_t kMaxRecordWrite = size_t{1} << 30;
void setRecordWriteSizeForTesting(size_t bytes);

}  // namespace binderhost
