/*
 * Turns the libc setting into a ServerLibc, and that with an architecture word into the name of
 * the build to fetch.
 */
#include "provision/server_build.h"

#include <string_view>

#include "common/quote.h"

namespace prebake {

Error parseLibcSetting(const char* value, ServerLibc& libc) {
  // Set before the checks, so a refused value leaves glibc here, not what the caller had.
  libc = ServerLibc::kGlibc;
  const std::string_view text = value == nullptr ? "" : value;
  if (text.empty() || text == "glibc") return Error();
  if (text == "musl") {
    libc = ServerLibc::kMusl;
    return Error();
  }
  return Error::fail("Invalid VSCODE_PREBAKE_LIBC " + quoted(text) +
                     ": expected glibc or musl");
}

std::string serverBuildName(const std::string& arch, ServerLibc libc) {
  if (libc == ServerLibc::kGlibc) return "server-linux-" + arch;
  // The service names its musl builds in two ways.
  return arch == "x64" ? "server-linux-alpine" : "server-alpine-" + arch;
}

}  // namespace prebake
