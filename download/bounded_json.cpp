/*
 * Scans the raw text for nesting with a counter and two flags, and hands it to nlohmann's parser
 * only when the scan passes. The scan does not judge syntax: malformed text within the limit
 * reaches the parser, whose parse exception becomes an Error. Either failure leaves out null.
 */
#include "download/bounded_json.h"

#include <string>

namespace prebake {

bool nestsDeeperThan(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // The byte after a backslash is skipped whatever it is, so \" does not end the string and
      // the second backslash of a pair escapes nothing.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, "[[" passes and a third "[" returns at once, the rest unread.
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // An unbalanced close is the parser's to refuse.
      --depth;
    }
  }
  return false;
}

Error parseBoundedJSON(std::string_view text, size_t maxDepth,
                       nlohmann::json& out) {
  out = nlohmann::json();
  if (nestsDeeperThan(text, maxDepth)) {
    return Error::fail("nested deeper than " + std::to_string(maxDepth) +
                       " levels");
  }
  try {
    out = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    out = nlohmann::json();
    return Error::fail("syntax error at byte " + std::to_string(e.byte));
  }
  return Error();
}

const char* jsonTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "no JSON value";
  }
}

}  // namespace prebake
