// A server in place: the server that an earlier run, or the image a build
// starts FROM, already left in a commit server directory. With
// VSCODE_PREBAKE_KEEP_EXISTING=1 such a server is kept instead of being
// downloaded again, so that a re-run or a derived image only adds what the
// home lacks. What is there is looked at without following a link below the
// commit server directory, and nothing there is changed by the look.
#pragma once

#include <string>

#include "common/error.h"

namespace prebake {

// Reads VSCODE_PREBAKE_KEEP_EXISTING: "1" turns keeping on; null, empty or
// "0" leaves it off. Any other value fails with the line to print:
// "Invalid VSCODE_PREBAKE_KEEP_EXISTING "<value>": expected 1 or 0".
Error parseKeepExisting(const char* value, bool& keep);

// Whether vscodeServerDir holds a server: server a directory (not a link)
// with bin/code-server and node as regular files in it. found is false when
// nothing is at server. Anything else there (a link, a file, a directory
// without those two programs) fails with "error checking the server in
// place: <cause>" and is left as it is.
Error findServerInPlace(const std::string& vscodeServerDir, bool& found);

}  // namespace prebake
