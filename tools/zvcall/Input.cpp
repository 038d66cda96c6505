/*
 * Replaces @FILE and @- words by the text they stand for. expandSources goes through an argument's
 * words, asks isSource about each, reads sources with readSource and splits or trims the contents
 * by type. The one shared state is a flag that standard input has been taken, which holds across
 * calls.
 */
#include "Input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <binder/HostTransport.h>

namespace zvcall {
namespace {

constexpr const char* kSpace = " \t\r\n";

// Set before the read starts and not cleared again, so a second @- is refused even when the first
// one failed.
bool gStdinTaken = false;

// "  7\n" has its first and last kept character at 2, so one character, "7", is returned. Text of
// white space alone gives an empty string.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The returned pointer is used rather than the buffer, because this strerror_r may point to a
// fixed string and leave the buffer untouched.
std::string reason(int error) {
    char text[128];
    return strerror_r(error, text, sizeof text);
}

}  // namespace

size_t inputLimit() {
    return kInputCharactersPerRequestByte * ::android::host::transactionSizeLimit();
}

// A lone "@" is ordinary text, since it names nothing.
bool isSource(const std::string& word) {
    return word.size() > 1 && word[0] == '@';
}

// `source` must have passed isSource. `out` is written on success alone.
bool readSource(const std::string& source, std::string* out, std::string* error) {
    const std::string path = source.substr(1);
    const bool fromStdin = path == "-";
    const std::string what = fromStdin ? "standard input (@-)" : source;
    if (fromStdin && gStdinTaken) {
        *error = "@-: standard input is read once, for one argument";
        return false;
    }
    int fd = STDIN_FILENO;
    if (fromStdin) {
        gStdinTaken = true;
    } else if ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        *error = "cannot read " + what + ": " + reason(errno);
        return false;
    }
    const size_t limit = inputLimit();
    std::string text;
    char buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + what + ": " + reason(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        // Checked before appending, so the text never grows past the limit; input of exactly that
        // size is accepted.
        if (text.size() + static_cast<size_t>(n) > limit) {
            *error = what + " holds more than " + std::to_string(limit) +
                     " bytes, more than any request within the transaction limit of " +
                     std::to_string(::android::host::transactionSizeLimit()) +
                     " bytes can be written as";
            ok = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    if (!fromStdin) ::close(fd);
    if (ok) *out = std::move(text);
    return ok;
}

bool expandSources(ValueType type, const std::vector<std::string>& words,
                   std::vector<std::string>* out, std::string* error) {
    std::vector<std::string> expanded;
    for (const std::string& word : words) {
        if (!isSource(word)) {
            expanded.push_back(word);
            continue;
        }
        std::string text;
        if (!readSource(word, &text, error)) return false;
        const std::string content = trimmed(text);
        // Empty contents still give one empty word, so the argument does not vanish from the list.
        if (type != ValueType::kPayload || content.empty() || content.front() == '{') {
            expanded.push_back(content);
            continue;
        }
        // FIELD=VALUE words, one a line.
        size_t start = 0;
        // Splits the untrimmed text, so spaces within a line survive: "a=1\r\n\nb= 2\n" gives
        // "a=1" and "b= 2". Each round moves start past the newline found, or past the end, which
        // ends the loop.
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!trimmed(line).empty()) expanded.push_back(line);
            start = end + 1;
        }
    }
    *out = std::move(expanded);
    return true;
}

}  // namespace zvcall
