/*
 * Turns setting texts into a number or a switch, or into a failure whose text shows the quoted
 * value. Null and empty mean the default, or off.
 */
#include "common/number_setting.h"

#include <string>

#include "common/quote.h"

namespace prebake {

Error parseNumberSetting(std::string_view name, const char* value, long min,
                         long max, long def, long& out) {
  // Set first, so out holds def after a bad value too.
  out = def;
  if (value == nullptr || *value == '\0') return Error();
  const std::string_view text = value;
  long number = 0;
  // Beyond five digits no value can be in range, and none can overflow.
  bool ok = text.size() <= 5;
  // Once ok is lost it stays lost, so a sign or a blank anywhere fails: "-5", "1 2". Leading zeros
  // pass within the five digits: "007" is 7.
  for (const char c : text) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) number = number * 10 + (c - '0');
  }
  if (!ok || number < min || number > max) {
    return Error::fail("Invalid " + std::string(name) + " " + quoted(text) +
                       ": expected a whole number from " + std::to_string(min) +
                       " to " + std::to_string(max));
  }
  out = number;
  return Error();
}

Error parseSwitchSetting(std::string_view name, const char* value, bool& on) {
  const std::string_view text = value != nullptr ? value : "";
  on = text == "1";
  if (on || text.empty() || text == "0") return Error();
  return Error::fail("Invalid " + std::string(name) + " " + quoted(text) +
                     ": expected 1 or 0");
}

}  // namespace prebake
