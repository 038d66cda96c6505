// zvcall trace-merge; see TraceMerge.h.
#include "TraceMerge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zvcall {
namespace {

using nlohmann::json;

void fail(const std::string& message) {
    std::fprintf(stderr, "zvcall trace-merge: %s\n", message.c_str());
}

// Parses `text` without throwing; on failure `error` says where and why.
std::optional<json> parse(const std::string& text, std::string* error) {
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        *error = e.what();
        return std::nullopt;
    }
}

// What a killed writer leaves: the array without its closing bracket, perhaps after a trailing
// comma, perhaps with a last event cut short. Closes it, dropping what follows the last whole
// event.
std::optional<json> parseUnclosedArray(std::string text) {
    std::string ignored;
    for (int attempt = 0; attempt < 2; ++attempt) {
        while (!text.empty() && std::strchr(" \t\r\n,", text.back()))
            text.pop_back();
        if (auto closed = parse(text + "]", &ignored)) return closed;
        // A last event cut short: drop everything after the last whole line.
        const size_t lastLine = text.rfind('\n');
        if (lastLine == std::string::npos) break;
        text.resize(lastLine);
    }
    return std::nullopt;
}

// The events of one trace file, or nullopt after saying what is wrong with it.
std::optional<json> readEvents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        fail(path + " is empty, not a trace file");
        return std::nullopt;
    }
    std::string error;
    std::optional<json> document = parse(text, &error);
    if (!document && text[start] == '[') document = parseUnclosedArray(text);
    if (!document) {
        fail(path + " is not a trace file: " + error);
        return std::nullopt;
    }
    if (document->is_object() && document->contains("traceEvents")) {
        document = (*document)["traceEvents"];
    }
    if (!document->is_array()) {
        fail(path + " is not a trace file: expected an array of trace events");
        return std::nullopt;
    }
    for (size_t i = 0; i < document->size(); ++i) {
        const json& event = (*document)[i];
        if (!event.is_object() || !event.contains("ph") || !event["ph"].is_string()) {
            fail(path + ": event " + std::to_string(i) + " is not a trace event (no \"ph\")");
            return std::nullopt;
        }
    }
    return document;
}

// Metadata first (names of processes and threads), then everything by time, otherwise in the
// order read.
bool before(const json& a, const json& b) {
    const bool aMeta = a["ph"] == "M";
    const bool bMeta = b["ph"] == "M";
    if (aMeta != bMeta) return aMeta;
    const double aTs = a.contains("ts") && a["ts"].is_number() ? a["ts"].get<double>() : 0;
    const double bTs = b.contains("ts") && b["ts"].is_number() ? b["ts"].get<double>() : 0;
    return aTs < bTs;
}

}  // namespace

int runTraceMerge(const std::string& out, const std::vector<std::string>& inputs) {
    if (inputs.empty()) {
        fail("no input trace files");
        return 2;
    }
    std::vector<json> events;
    for (const std::string& path : inputs) {
        std::optional<json> read = readEvents(path);
        if (!read) return 2;
        for (json& event : *read)
            events.push_back(std::move(event));
    }
    std::stable_sort(events.begin(), events.end(), before);

    std::string text = "{\"traceEvents\":[";
    for (size_t i = 0; i < events.size(); ++i) {
        text += i ? ",\n" : "\n";
        text += events[i].dump();
    }
    text += "\n]}\n";
    // Written to a new file beside the output (made by mkstemp: only its owner may read it, as
    // the traces it merges, and never a file that was there before) and renamed over it, so a
    // failure leaves the output as it was.
    std::string partial = out + ".XXXXXX";
    const int fd = ::mkstemp(partial.data());
    if (fd < 0) {
        fail("cannot write " + out + ": " + std::strerror(errno));
        return 2;
    }
    int error = 0;
    for (size_t done = 0; done < text.size() && error == 0;) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = n == 0 ? EIO : errno;
        }
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        fail("cannot write " + out + ": " + std::strerror(error));
        std::remove(partial.c_str());
        return 2;
    }
    if (std::rename(partial.c_str(), out.c_str()) != 0) {
        fail("cannot write " + out + ": " + std::strerror(errno));
        std::remove(partial.c_str());
        return 2;
    }
    return 0;
}

}  // namespace zvcall
