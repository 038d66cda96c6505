// zvcall trace-merge: joins the trace files of one run (a client's, its service's, ...) into one
// that trace viewers open with every process side by side.
#pragma once

#include <string>
#include <vector>

namespace zvcall {

// Reads every input and writes their events to `out` as one JSON document,
// {"traceEvents":[...]}, metadata first and then in time order. An input is a JSON array of
// trace events, also one left unclosed by a killed process (a last event cut short is dropped),
// or an object with a "traceEvents" array. Returns the exit status: 0, or 2 with a one-line
// message on stderr when there is no input, an input cannot be read or is not a trace, or `out`
// cannot be written (it is then left as it was).
int runTraceMerge(const std::string& out, const std::vector<std::string>& inputs);

}  // namespace zvcall
