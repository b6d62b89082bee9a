// One JSON parse for every answer and manifest the tool reads: the text is
// checked for how deep its arrays and objects nest before any value is
// built, so that no answer can make the parser, a destructor or a message
// recurse without bound. Values are described in messages by their type,
// never by serialising them.
#pragma once

#include <stddef.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.h"

namespace prebake {

// Far more than any answer or manifest needs.
inline constexpr size_t kJsonDepthLimit = 64;

// Whether text's arrays and objects nest more than maxDepth deep (brackets
// inside strings do not count). One pass, no recursion.
bool nestsDeeperThan(std::string_view text, size_t maxDepth);

// Parses text as one JSON value whose arrays and objects nest at most
// maxDepth deep; a deeper or malformed text fails with a one-line cause:
// "nested deeper than <N> levels" or "syntax error at byte <N>". Never
// recurses per level of the input before the limit is checked.
Error parseBoundedJSON(std::string_view text, size_t maxDepth,
                       nlohmann::json& out);

// "a string", "a number", "a boolean", "null", "an array", "an object".
const char* jsonTypeName(const nlohmann::json& value);

}  // namespace prebake
