// Where the transport reports what no caller can be told: one line on stderr. Never called with
// a transport lock held (a full stderr pipe would stall every thread waiting for that lock):
// code under a lock collects the text and logs it after unlocking.
#pragma once

#include <cstdio>
#include <string>

namespace binderhost {

inline void logError(const std::string& text) {
    std::fprintf(stderr, "binderhost: %s\n", text.c_str());
}

}  // namespace binderhost
