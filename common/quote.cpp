/*
 * Turns text into a one-line form byte by byte, so a multibyte character becomes several escapes.
 */
#include "common/quote.h"

namespace prebake {

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned keeps both kHex indexes within 0 to 15: 0xe9 gives \xe9.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string quotedUnlessPrintable(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up meet one test or the other, whether char is signed or not.
    if (c < ' ' || c > '~') return quoted(text);
  }
  return std::string(text);
}

}  // namespace prebake
