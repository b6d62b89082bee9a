/*
 * Turns checksum lists into a map from file name to lower-case digest, and reads the two settings
 * that decide whether archives are checked. A list goes from load through readSmallFile, which
 * brings a regular file of bounded size into memory, to parse, which takes it line by line and
 * stops at the first fault. Entries before that fault stay in the map, so callers must heed the
 * error before they use find.
 */
#include "download/digest_list.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/unique_fd.h"
#include "download/sha256.h"

namespace prebake {

namespace {

// A list names a few files per release; anything this large is not one.
constexpr size_t kMaxListBytes = 16 * 1024 * 1024;

// Shifts only 'A' to 'F', whatever the locale, so digests that differ in case alone compare equal.
std::string lowerCase(std::string_view hex) {
  std::string out(hex);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Reads the whole file, which is opened without blocking, as a FIFO would.
Error readSmallFile(const std::string& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::fail(sysCause("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return Error::fail(sysCause("stat", path, errno));
  }
  // Tested on the open descriptor, so the answer is about the very file that is read below, even
  // if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    return Error::fail(path + " is not a regular file");
  }
  text.clear();
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fail(sysCause("read", path, errno));
    if (n == 0) return Error();
    // Tested before appending and against the bytes really read, so a file that grows meanwhile is
    // bounded too. Exactly 16,777,216 bytes still pass.
    if (text.size() + n > kMaxListBytes) {
      return Error::fail(path + " is larger than " +
                         std::to_string(kMaxListBytes) + " bytes");
    }
    text.append(buf, n);
  }
}

}  // namespace

Error DigestList::load(const std::string& path) {
  std::string text;
  Error err = readSmallFile(path, text);
  if (err.failed()) return err;
  return parse(text).wrap(path);
}

Error DigestList::parse(std::string_view text) {
  digests_.clear();
  long lineNum = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a final newline, end is npos: substr takes all that is left, text becomes empty, and
    // the last line is still parsed.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    ++lineNum;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The search also finds nothing in an empty line, so front() is reached only when there is a
    // character to look at.
    if (line.find_first_not_of(" \t") == std::string_view::npos ||
        line.front() == '#') {
      continue;
    }
    // Columns are fixed: 0 to 63 the digest, 64 and 65 the separator, the name from 66 on. The min
    // calls matter because substr throws when it starts past the end; "garbage" gives a
    // 7-character hex and an empty separator and name, and is refused.
    const std::string_view hex = line.substr(0, 64);
    const std::string_view sep =
        line.substr(std::min<size_t>(64, line.size()), 2);
    const std::string_view name =
        line.substr(std::min<size_t>(66, line.size()));
    const std::string where = "line " + std::to_string(lineNum) + ": ";
    if (!isHexDigest(hex) || (sep != "  " && sep != " *") || name.empty()) {
      return Error::fail(where + "expected \"<64 hex digits>  <name>\"");
    }
    // emplace keeps an existing entry, so a repeated name passes only if its digest agrees, in
    // either case of letters.
    const auto [it, added] =
        digests_.emplace(std::string(name), lowerCase(hex));
    if (!added && it->second != lowerCase(hex)) {
      return Error::fail(where + std::string(name) +
                         " is listed again with another digest");
    }
  }
  return Error();
}

// The map's std::less<> allows the lookup without building a string. The pointer leads into the
// map and is void once the list is parsed again or destroyed.
const std::string* DigestList::find(std::string_view name) const {
  const auto it = digests_.find(name);
  return it == digests_.end() ? nullptr : &it->second;
}

std::string digestLine(std::string_view hex, std::string_view name) {
  return std::string(hex) + "  " + std::string(name) + "\n";
}

Error Verification::readVerify(const char* value) {
  const std::string_view text = value != nullptr ? value : "";
  if (text.empty() || text == "0" || text == "1") {
    // Set only for accepted values; after an error requested keeps what it had.
    requested = text == "1";
    return Error();
  }
  return Error::fail("Invalid VSCODE_PREBAKE_VERIFY \"" + std::string(text) +
                     "\": expected 0 or 1");
}

Error Verification::readPinned(const char* value) {
  // Stored before the load, so enabled() is already true even if the load then fails.
  pinnedPath = value != nullptr ? value : "";
  if (pinnedPath.empty()) return Error();
  return pinned.load(pinnedPath).wrap("Invalid VSCODE_PREBAKE_SHA256SUMS");
}

}  // namespace prebake
