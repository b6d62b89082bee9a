/*
 * Explains a failed unpack by what the server had sent. withAnswer leaves a success alone and
 * otherwise appends the text of unexpectedAnswer, which is empty when a 2xx status came with an
 * archive type. For that check the content type is stripped of its parameters and lowered, while
 * the message shows it in the case the server used.
 */
#include "download/response_facts.h"

#include <algorithm>
#include <string_view>

#include "common/blanks.h"
#include "common/quote.h"

namespace prebake {

namespace {

// Entries must be in lower case and without parameters, since isArchiveType compares them with a
// type brought to that form.
constexpr std::string_view kArchiveTypes[] = {
    "application/gzip",
    "application/x-gzip",
    "application/x-tar",
    "application/x-gtar",
    "application/x-compressed-tar",
    "application/x-tgz",
    "application/octet-stream",
    "binary/octet-stream",
};

// The media type alone: no parameters, no surrounding spaces.
std::string mediaType(const std::string& contentType) {
  // Without a semicolon find gives npos, and substr then takes the whole text. "Text/HTML;
  // charset=utf-8" gives "Text/HTML".
  const std::string_view type =
      std::string_view(contentType).substr(0, contentType.find(';'));
  return std::string(trimBlanks(type));
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// 1234567 as "1,234,567".
std::string groupedDigits(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an inserted comma does not move the places still to come: 1234567
  // becomes "1234,567", then "1,234,567". Three digits or fewer stay as they are.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The type as sent when it is plain printable text, else quoted, so that
// the line stays one line of text.
std::string shownType(const std::string& type) {
  return quotedUnlessPrintable(type);
}

}  // namespace

bool isArchiveType(const std::string& contentType) {
  const std::string type = lowered(mediaType(contentType));
  return std::find(std::begin(kArchiveTypes), std::end(kArchiveTypes), type) !=
         std::end(kArchiveTypes);
}

std::string unexpectedAnswer(const ResponseFacts& facts) {
  const bool success = facts.status >= 200 && facts.status < 300;
  // Both conditions are needed: a 403 labelled application/gzip is still reported, and so is a 200
  // with text/html.
  if (success && isArchiveType(facts.contentType)) return "";
  const std::string type = mediaType(facts.contentType);
  return " (the server answered " + std::to_string(facts.status) +
         (type.empty() ? " without a content type"
                       : " with " + shownType(type)) +
         ", " + groupedDigits(facts.bytes) +
         (facts.bytes == 1 ? " byte)" : " bytes)");
}

Error withAnswer(const Error& unpack, const ResponseFacts& facts) {
  if (unpack.ok()) return unpack;
  return Error::fail(unpack.message() + unexpectedAnswer(facts));
}

}  // namespace prebake
