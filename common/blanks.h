// Trimming the spaces and tabs around an item of a setting or a header.
#pragma once

#include <string_view>

namespace prebake {

// text without the spaces and tabs at either end; empty when it holds
// nothing else.
std::string_view trimBlanks(std::string_view text);

}  // namespace prebake
