/*
 * Turns lines of JSON into transaction records and shows them decoded. readRecords parses the
 * input line by line, has recordFromJson check the fields and notes why a line is unusable, so
 * damaged lines do not cost the good ones. decodeRecords then walks the records in file order,
 * finds the operation by its code and hands the raw bytes to the decoders. One outcome travels
 * through that walk and keeps the first decoding failure, while the walk itself goes on to the
 * last record.
 */
#include "Records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include <utils/Errors.h>

#include "Call.h"
#include "Decode.h"
#include "Methods.h"

namespace zvcall {
namespace {

// A missing key, a string where a number belongs or a line that is no object makes at() or get()
// throw, and the catch turns that into the reason. On false `out` may be half filled, so the
// caller must drop it.
bool recordFromJson(const json& object, Record* out, std::string* error) {
    try {
        out->time = object.at("time").get<std::string>();
        out->pid = object.at("pid").get<int64_t>();
        out->direction = object.at("direction").get<std::string>();
        out->service = object.at("service").get<std::string>();
        out->code = object.at("code").get<uint32_t>();
        out->flags = object.at("flags").get<uint32_t>();
        out->status = object.at("status").get<int32_t>();
        if (!fromHex(object.at("request").get<std::string>(), &out->request)) {
            *error = "\"request\" is not hex";
            return false;
        }
        // The key must be present even when there was no reply: null says so, while "" is a reply
        // of zero bytes.
        const json& reply = object.at("reply");
        out->hasReply = !reply.is_null();
        if (out->hasReply && !fromHex(reply.get<std::string>(), &out->reply)) {
            *error = "\"reply\" is not hex";
            return false;
        }
    } catch (const json::exception& e) {
        *error = e.what();
        return false;
    }
    if (out->direction != "sent" && out->direction != "served") {
        *error = "\"direction\" is neither \"sent\" nor \"served\"";
        return false;
    }
    return true;
}

}  // namespace

bool readRecords(const std::string& path, RecordFile* out, std::string* error) {
    std::ifstream file;
    if (path != "-") {
        file.open(path);
        if (!file) {
            *error = "cannot open the record file " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    std::istream& in = path == "-" ? std::cin : file;
    const std::string name = path == "-" ? "standard input" : path;
    RecordFile result;
    result.path = name;
    std::string text;
    for (size_t line = 1; std::getline(in, text); ++line) {
        if (text.empty()) continue;
        Record record;
        record.line = line;
        json object;
        std::string why;
        // Success is read from `why` staying empty, not from the return values, so a new failure
        // path in recordFromJson must set a reason or its half-filled record would be kept.
        if (parseJsonText(text, &object, &why)) recordFromJson(object, &record, &why);
        if (!why.empty()) {
            const std::string skipped =
                    name + ":" + std::to_string(line) + ": not a transaction record: " + why;
            std::fprintf(stderr, "zvcall: warning: skipped %s\n", skipped.c_str());
            result.skipped.push_back(skipped);
            continue;
        }
        result.records.push_back(std::move(record));
    }
    // getline stops alike at the end of the input and at a read error; bad() tells them apart.
    // After an error the records read so far are dropped and `out` stays as it was.
    if (in.bad()) {
        *error = "cannot read the record file " + name;
        return false;
    }
    if (result.records.empty()) {
        *error = name + " holds no transaction records" +
                 (result.skipped.empty()
                          ? std::string()
                          : " (" + std::to_string(result.skipped.size()) + " lines skipped)");
        return false;
    }
    *out = std::move(result);
    return true;
}

std::string describe(const Record& r) {
    const Method* method = findMethod(r.code);
    return "#" + std::to_string(r.line) + " " + r.direction + " " +
           (method ? method->name : "(not an operation of this interface)") + " (code " +
           std::to_string(r.code) + ") " + (r.direction == "sent" ? "to " : "by ") + r.service +
           ", flags " + std::to_string(r.flags) + ", pid " + std::to_string(r.pid) + ", at " +
           r.time + ": " + ::android::statusToString(r.status);
}

Outcome decodeRecords(const RecordFile& file, bool asJson) {
    Outcome outcome = okOutcome(json());
    // Keeps the first failure: once the exit is no longer kExitOk, later ones leave the outcome
    // alone, though their rows are still printed or collected.
    auto note = [&](const Record& r, const Decoded& d) {
        if (d.ok || outcome.exit != kExitOk) return;
        outcome = decodedOutcome(d, json());
        outcome.message = "record #" + std::to_string(r.line) + ": " + outcome.message;
    };
    json all = json::array();
    for (const Record& r : file.records) {
        const Method* method = findMethod(r.code);
        json entry = {{"line", r.line},       {"time", r.time},
                      {"pid", r.pid},         {"direction", r.direction},
                      {"service", r.service}, {"code", r.code},
                      {"flags", r.flags},     {"status", ::android::statusToString(r.status)}};
        if (!asJson) std::printf("%s\n", describe(r).c_str());
        // Without a method there are no types to decode by, so the request is given as hex, and
        // the outcome is not made a failure.
        if (method == nullptr) {
            entry["request"] = toHex(r.request.data(), r.request.size());
            if (!asJson) {
                std::printf("  request %s\n", toHex(r.request.data(), r.request.size()).c_str());
            }
            all.push_back(std::move(entry));
            continue;
        }
        entry["method"] = method->name;
        const Decoded request = decodeRequest(*method, r.request);
        note(r, request);
        entry["request"] = decodedToJson(request);
        if (!asJson) {
            std::printf("request:\n");
            printDecoded(request, stdout);
        }
        if (r.hasReply && r.status == ::android::OK) {
            const Decoded reply = decodeReply(*method, r.reply);
            note(r, reply);
            entry["reply"] = decodedToJson(reply);
            if (!asJson) {
                std::printf("reply:\n");
                printDecoded(reply, stdout);
            }
        }
        if (!asJson) std::printf("\n");
        all.push_back(std::move(entry));
    }
    // Set after the walk, so the records and the skipped lines also go out beside a failure kept
    // by note().
    if (asJson) outcome.result = json{{"records", std::move(all)}, {"skipped", file.skipped}};
    return outcome;
}

}  // namespace zvcall
