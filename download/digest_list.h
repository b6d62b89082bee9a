// DigestList: SHA-256 digests by file name in sha256sum's format, a line
// "<64 hex digits>  <name>" (" *<name>" too, sha256sum's binary mode) for
// each file, with '#' comments and blank lines allowed. A run's pinned list
// (VSCODE_PREBAKE_SHA256SUMS) is one, and so is the <name>.sha256 file
// beside an archive in the download cache. Verification holds what the run
// checks each archive against.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace prebake {

class DigestList {
 public:
  // Reads the list from the file at path, replacing what it held. A failure
  // is the cause: "open <path>: <reason>" (or read), "<path> is not a
  // regular file", or a fault of the text as parse gives it after "<path>: ".
  Error load(const std::string& path);
  // The same from the list's text. A fault is "line <n>: expected \"<64
  // hex digits>  <name>\"" or "line <n>: <name> is listed again with another
  // digest".
  Error parse(std::string_view text);

  // The digest listed for name, in lower case; nullptr when it is not
  // listed.
  const std::string* find(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> digests_;
};

// The line for name in the format: "<hex>  <name>\n".
std::string digestLine(std::string_view hex, std::string_view name);

// Whether each archive is checked, and against what: VSCODE_PREBAKE_VERIFY
// asks for the digests that the update service publishes, and
// VSCODE_PREBAKE_SHA256SUMS names a pinned list, which implies checking and
// takes the place of the service's digests.
struct Verification {
  bool requested = false;
  std::string pinnedPath;  // Empty: no pinned list.
  DigestList pinned;

  bool enabled() const { return requested || !pinnedPath.empty(); }

  // "1" asks for checking; null, empty or "0" not. Another value fails with
  // `Invalid VSCODE_PREBAKE_VERIFY "<value>": expected 0 or 1`.
  Error readVerify(const char* value);
  // Reads the pinned list from the file that value names (null or empty:
  // none). A failure is "Invalid VSCODE_PREBAKE_SHA256SUMS: <cause>", the
  // cause as DigestList::load gives it.
  Error readPinned(const char* value);
};

}  // namespace prebake
