/*
 * Cuts a view down to its first and last non-blank bytes; a non-empty result points into the
 * caller's text.
 */
#include "common/blanks.h"

namespace prebake {

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

}  // namespace prebake
