// Whole-number settings: the parse that every numeric VSCODE_PREBAKE_*
// setting shares, with one wording for a bad value.
#pragma once

#include <string_view>

#include "common/error.h"

namespace prebake {

// A whole number of decimal digits from min to max (max below 100000); null
// or empty is def. A bad value is the line to print: `Invalid <name>
// "<value>": expected a whole number from <min> to <max>`.
Error parseWholeNumber(std::string_view name, const char* value, long min,
                       long max, long def, long& out);

}  // namespace prebake
