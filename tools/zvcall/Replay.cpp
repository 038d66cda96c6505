/*
 * Sends recorded requests to a live service again and collects where the answers differ. replay
 * reads the records, picks one direction, and takes the matching ones in file order: it finds the
 * target once per name, sends the recorded bytes under a timeout, and compares status and reply. A
 * mismatch goes through difference, whose JSON object feeds both the printed text and the JSON
 * result. A failed lookup or a call out of time ends the run at once, so later requests are not
 * sent.
 */
#include "Replay.h"

#include <cstdio>
#include <map>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "Call.h"
#include "Decode.h"
#include "Methods.h"
#include "Records.h"

namespace zvcall {
namespace {

using ::android::IBinder;
using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;

// Offset 4, field "a", type "int32" and value 7 give "4 a int32 7"; a row whose value is null ends
// after its type.
std::string rowText(const Row& row) {
    std::string text = std::to_string(row.offset) + " " + row.field + " " + row.type;
    if (!row.value.is_null()) text += " " + dumpJson(row.value);
    return text;
}

// What differs between two replies, row by row where the method is known.
json difference(const Record& r, status_t status, const std::vector<uint8_t>& reply) {
    json d = {{"line", r.line},
              {"code", r.code},
              {"recordedStatus", ::android::statusToString(r.status)},
              {"replayedStatus", ::android::statusToString(status)},
              {"recordedReply", toHex(r.reply.data(), r.reply.size())},
              {"replayedReply", toHex(reply.data(), reply.size())}};
    const Method* method = findMethod(r.code);
    if (method) d["method"] = method->name;
    json rows = json::array();
    // Rows are compared when both calls succeeded; otherwise "rows" stays an empty array and the
    // two statuses tell the difference.
    if (method && r.status == OK && status == OK) {
        const Decoded was = decodeReply(*method, r.reply);
        const Decoded now = decodeReply(*method, reply);
        // Rows are paired by index up to the longer list: with 3 recorded and 2 replayed, the
        // third entry has "recorded" alone. An extra row therefore shifts the pairs after it.
        for (size_t i = 0; i < std::max(was.rows.size(), now.rows.size()); ++i) {
            const Row* a = i < was.rows.size() ? &was.rows[i] : nullptr;
            const Row* b = i < now.rows.size() ? &now.rows[i] : nullptr;
            // Equality rests on the field name and raw bytes, not on the offset or the decoded
            // value.
            if (a && b && a->field == b->field && a->bytes == b->bytes) continue;
            json row;
            if (a) row["recorded"] = rowText(*a);
            if (b) row["replayed"] = rowText(*b);
            rows.push_back(std::move(row));
        }
    }
    d["rows"] = std::move(rows);
    return d;
}

// `d` must come from difference(): operator[] on a const json needs its key to exist. In the rows,
// "-" marks what was recorded and "+" what came now.
void printDifference(const Record& r, const json& d) {
    std::printf("%s\n  the %s differs (status recorded %s, now %s)\n", describe(r).c_str(),
                r.hasReply ? "reply" : "outcome", d["recordedStatus"].get<std::string>().c_str(),
                d["replayedStatus"].get<std::string>().c_str());
    if (r.hasReply) {
        std::printf("  recorded reply %s\n  replayed reply %s\n",
                    d["recordedReply"].get<std::string>().c_str(),
                    d["replayedReply"].get<std::string>().c_str());
    }
    for (const json& row : d["rows"]) {
        if (row.contains("recorded")) {
            std::printf("  - %s\n", row["recorded"].get<std::string>().c_str());
        }
        if (row.contains("replayed")) {
            std::printf("  + %s\n", row["replayed"].get<std::string>().c_str());
        }
    }
}

}  // namespace

int replay(const std::string& path, const std::string& service, double timeoutSeconds,
           bool asJson) {
    RecordFile file;
    std::string error;
    if (!readRecords(path, &file, &error)) return report(usageError("replay: " + error), asJson);
    // The requests the file's clients sent; a file that a service alone wrote has only the
    // ones it served.
    bool anySent = false;
    // One direction is replayed per file. A single "sent" record makes the "served" ones be passed
    // over, so a call recorded at both ends is not sent twice.
    for (const Record& r : file.records)
        anySent = anySent || r.direction == "sent";
    const char* direction = anySent ? "sent" : "served";

    Timeout timeout(timeoutSeconds);
    std::map<std::string, sp<IBinder>> binders;
    json differences = json::array();
    size_t replayed = 0;
    for (const Record& r : file.records) {
        if (r.direction != direction) continue;
        const std::string& name = service.empty() ? r.service : service;
        // A reference into the map: the first use of a name creates a null entry, lookup fills it
        // in place, and later records with that name reuse it. With `service` given there is one
        // entry for the whole run.
        sp<IBinder>& binder = binders[name];
        if (binder == nullptr) {
            timeout.restart();
            Outcome failure;
            if (!lookup(name, timeout, &binder, &failure)) return report(failure, asJson);
        }
        // Restarted after the lookup and for each call, so the limit holds per step and a long
        // file does not use it up.
        timeout.restart();
        Parcel data;
        Parcel reply;
        // The request goes out as the recorded bytes, not rebuilt from decoded arguments, so a
        // code that findMethod does not know can be replayed too.
        data.markForBinder(binder);
        (void)data.setData(r.request.data(), r.request.size());
        const status_t st =
                boundedBy(timeout, [&] { return binder->transact(r.code, data, &reply, r.flags); });
        if (ranOut(st, timeout)) return report(callTimeout(timeout, describe(r), name), asJson);
        ++replayed;
        // A one-way call has no reply to compare, but its status (whether it was sent) counts.
        const bool oneway = (r.flags & IBinder::FLAG_ONEWAY) != 0;
        const std::vector<uint8_t> bytes =
                oneway ? std::vector<uint8_t>()
                       : std::vector<uint8_t>(reply.data(), reply.data() + reply.dataSize());
        // Two calls agree when their statuses match and, for a two-way call that returned OK, the
        // reply bytes match as well. Calls that failed with the same status count as equal without
        // a look at their bytes.
        if (st == r.status && (st != OK || oneway || bytes == r.reply)) continue;
        json d = difference(r, st, bytes);
        if (!asJson) printDifference(r, d);
        differences.push_back(std::move(d));
    }
    const bool same = differences.empty();
    if (asJson) {
        Outcome o = okOutcome(json{{"replayed", replayed},
                                   {"direction", direction},
                                   {"differences", differences},
                                   {"skipped", file.skipped}});
        // The exit code, and in JSON the count in `code`, carry the verdict: 3 differing out of 10
        // gives code 3 and "3 of 10 replies differ".
        if (!same) {
            o.exit = kExitServiceError;
            o.kind = "replay";
            o.status = "DIFFERENT";
            o.code = static_cast<int64_t>(differences.size());
            o.message = std::to_string(differences.size()) + " of " + std::to_string(replayed) +
                        " replies differ";
        }
        report(o, true);
        // The differences travel in the result even when they make the outcome a failure.
        return o.exit;
    }
    Outcome o = okOutcome(json());
    std::printf("replayed %zu %s transactions: %zu differ\n", replayed, direction,
                differences.size());
    if (!same) {
        o.exit = kExitServiceError;
        o.message = std::to_string(differences.size()) + " of " + std::to_string(replayed) +
                    " replies differ";
    }
    return report(o, false);
}

}  // namespace zvcall
