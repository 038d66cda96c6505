// Where zvcall's input comes from: an argument's own text, or @FILE (the file's contents) or @-
// (standard input), so that a request too large for a command line can be given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Values.h"

namespace zvcall {

// Text in a file may spell one byte of a request in up to 9 characters (a pretty-printed JSON
// byte array: "    255,\n"), and a little more is allowed for the rest; input past this many
// characters per byte of the transaction limit cannot become a request that fits.
inline constexpr size_t kInputCharactersPerRequestByte = 16;
// The most zvcall reads from one @FILE or @-.
size_t inputLimit();

// Whether `word` names a source (@FILE or @-) rather than being text itself.
bool isSource(const std::string& word);
// The whole contents of @FILE or @- (standard input, which can be read once), refused past
// inputLimit(). On failure `error` names the source and says why.
bool readSource(const std::string& source, std::string* out, std::string* error);

// The words of an argument of `type`, each @FILE or @- replaced by what it holds: for a
// MsgPayload a JSON object or FIELD=VALUE words, one a line; for the other types the text
// without the white space around it.
bool expandSources(ValueType type, const std::vector<std::string>& words,
                   std::vector<std::string>* out, std::string* error);

}  // namespace zvcall
