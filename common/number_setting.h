// Whole-number and on/off settings: the one reader of a VSCODE_PREBAKE_*
// value that is a count, a number of seconds or a switch, so that every
// such setting takes the same form and fails with the same line.
#pragma once

#include <string_view>

#include "common/error.h"

namespace prebake {

// Reads value, a whole number of decimal digits from min to max, into out;
// null or empty gives def. A bad value fails with the line to print:
// `Invalid <name> "<value>": expected a whole number from <min> to <max>`.
Error parseNumberSetting(std::string_view name, const char* value, long min,
                         long max, long def, long& out);

// Reads value, "1" (on) or "0", empty or null (off), into on. Anything else
// fails with the line to print: `Invalid <name> "<value>": expected 1 or 0`.
Error parseSwitchSetting(std::string_view name, const char* value, bool& on);

}  // namespace prebake
