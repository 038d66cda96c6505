// Replay: the recorded requests sent again, in order, to a running service, and each reply
// compared with the recorded one.
#pragma once

#include <string>

namespace zvcall {

// Sends the requests the file's clients sent (or, in a file of a service alone, the ones it
// served) to `service`, or where each was sent when `service` is empty. Prints each reply that
// differs; returns 0 when none does, 1 when one does, or the exit code of what went wrong.
int replay(const std::string& path, const std::string& service, double timeoutSeconds, bool asJson);

}  // namespace zvcall
