// What zvcall can call, printed from the tables it calls with: the interface, its methods with
// their codes, argument and result types, the parcelables' fields, and request templates.
#pragma once

#include <string>
#include <vector>

#include "Methods.h"
#include "Values.h"

namespace zvcall {

// "getCommReq selector:int32 -> response:MsgPayload"
std::string signature(const Method& method);
// "selector: int32, decimal or 0x hex"
std::string argumentHelp(const Param& param);
// The fields of a parcelable, one a line: name, type, forms.
std::string fieldTable(const ParcelableDescription& parcelable);
const ParcelableDescription* findParcelable(const std::string& name);

// A request of `method` with every argument at its initial value, one argument a line in its
// command-line form: what `zvcall METHOD @FILE` (or @-) takes for each. Empty without
// arguments.
std::string requestTemplate(const Method& method);

// zvcall describe [--template] [METHOD|PARCELABLE]: prints and reports the outcome.
int runDescribe(const std::vector<std::string>& names, bool templateOnly, bool asJson);

}  // namespace zvcall
