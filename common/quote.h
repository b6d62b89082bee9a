// Quoting of outside text inside a message line.
#pragma once

#include <string>
#include <string_view>

namespace prebake {

// text in double quotes, with '"' and '\' escaped and every byte outside
// printable ASCII written as \xNN, so that the result stays on one line.
std::string quoted(std::string_view text);

// text as it stands when every byte is printable ASCII (space included),
// else quoted as above.
std::string quotedUnlessPrintable(std::string_view text);

}  // namespace prebake
