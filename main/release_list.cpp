#include "main/release_list.h"

#include <errno.h>
#include <unistd.h>

#include "common/error.h"

namespace prebake {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Where a line's content ends: before its line feed, if it has one.
size_t contentEnd(const std::string& line) {
  return !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
}

std::string parseError(long line, size_t column, const char* what) {
  return "parse error on line " + std::to_string(line) + ", column " +
         std::to_string(column) + ": " + what;
}

constexpr const char* kBareQuote = "bare \" in non-quoted field";
constexpr const char* kBadQuote = "extraneous or missing \" in quoted field";

}  // namespace

CsvReader::Line CsvReader::nextLine(std::string& line, std::string& error) {
  line.clear();
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      break;
    }
    line.append(buf_, pos_);
    buf_.clear();
    pos_ = 0;
    if (eof_) break;
    buf_.resize(kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = "read error on line " + std::to_string(lineNum_ + 1) + ": " +
              errnoText(errno);
      buf_.clear();
      return Line::kError;
    }
    buf_.resize(static_cast<size_t>(n));
    eof_ = n == 0;
  }
  if (line.empty()) return Line::kEnd;
  ++lineNum_;
  // CR LF reads as LF; so does a CR ending the last line of the file.
  if (line.ends_with("\r\n")) {
    line.erase(line.size() - 2, 1);
  } else if (line.back() == '\r') {
    line.pop_back();
  }
  return Line::kLine;
}

CsvReader::Result CsvReader::read(std::vector<std::string>& fields,
                                  std::string& error) {
  std::string line;
  for (;;) {
    Line got = nextLine(line, error);
    if (got == Line::kEnd) return Result::kEnd;
    if (got == Line::kError) return Result::kError;
    if (contentEnd(line) > 0) break;  // Empty lines are skipped.
  }
  const long recordLine = lineNum_;
  Result result = parseRecord(std::move(line), fields, error);
  if (result != Result::kRecord) return result;
  const long count = static_cast<long>(fields.size());
  if (wantFields_ < 0) wantFields_ = count;
  if (count != wantFields_) {
    error = "record on line " + std::to_string(recordLine) +
            ": wrong number of fields";
    return Result::kError;
  }
  return Result::kRecord;
}

CsvReader::Result CsvReader::parseRecord(std::string line,
                                         std::vector<std::string>& fields,
                                         std::string& error) {
  fields.clear();
  size_t pos = 0;
  for (;;) {
    std::string field;
    if (pos >= line.size() || line[pos] != '"') {
      size_t comma = line.find(',', pos);
      size_t stop = comma == std::string::npos ? contentEnd(line) : comma;
      field.assign(line, pos, stop - pos);
      size_t quote = field.find('"');
      if (quote != std::string::npos) {
        error = parseError(lineNum_, pos + quote + 1, kBareQuote);
        return Result::kError;
      }
      fields.push_back(std::move(field));
      if (comma == std::string::npos) return Result::kRecord;
      pos = comma + 1;
      continue;
    }
    ++pos;  // The opening quote.
    for (;;) {
      size_t quote = line.find('"', pos);
      if (quote == std::string::npos) {
        // No closing quote on this line: the field goes on on the next.
        field.append(line, pos);
        const size_t endColumn = contentEnd(line) + 1;
        Line got = nextLine(line, error);
        if (got == Line::kError) return Result::kError;
        if (got == Line::kEnd) {
          error = parseError(lineNum_, endColumn, kBadQuote);
          return Result::kError;
        }
        pos = 0;
        continue;
      }
      field.append(line, pos, quote - pos);
      pos = quote + 1;
      if (pos < line.size() && line[pos] == '"') {
        field += '"';
        ++pos;
        continue;
      }
      break;
    }
    // After a closing quote only a comma or the end of the record may come.
    fields.push_back(std::move(field));
    if (pos >= contentEnd(line)) return Result::kRecord;
    if (line[pos] != ',') {
      error = parseError(lineNum_, pos + 1, kBadQuote);
      return Result::kError;
    }
    ++pos;
  }
}

namespace {

bool isSpaceRune(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The length of the white-space character that starts at pos, or 0 when the
// bytes there are not one. Bytes that are not valid UTF-8 are never one:
// continuation bytes, lead bytes from 0xF5 up, overlong forms (E0 80 A0 is
// no space), surrogates and values beyond U+10FFFF.
size_t spaceAt(std::string_view s, size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return isSpaceRune(lead) ? 1 : 0;
  if (lead < 0xC2 || lead >= 0xF5) return 0;
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (pos + len > s.size()) return 0;
  char32_t c = lead & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  return isSpaceRune(c) ? len : 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character (at most 3 back).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (spaceAt(text, start) != end - start) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

ReleaseList::Pull ReleaseList::next() {
  std::vector<std::string> fields;
  std::string error;
  switch (csv_.read(fields, error)) {
    case CsvReader::Result::kEnd:
      return {Pull::kEnd, {}, {}};
    case CsvReader::Result::kError:
      return {Pull::kFailure, {}, "Error reading CSV: " + error};
    case CsvReader::Result::kRecord:
      break;
  }
  if (fields.size() != 2) {
    return {Pull::kFailure,
            {},
            "Invalid CSV format, expecting <tag>, <commit hash>"};
  }
  return {Pull::kHash, trimSpace(fields[1]), {}};
}

}  // namespace prebake
