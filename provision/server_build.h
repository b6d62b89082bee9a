// Which of the update service's server builds a commit is taken from: the
// glibc builds (server-linux-x64, server-linux-arm64), or, with
// VSCODE_PREBAKE_LIBC=musl, those it publishes for musl bases such as Alpine
// (server-linux-alpine, server-alpine-arm64). The name goes into the
// archive's address, its digest's and its cache file's.
#pragma once

#include <string>

#include "common/error.h"

namespace prebake {

enum class ServerLibc { kGlibc, kMusl };

// Reads VSCODE_PREBAKE_LIBC: glibc, musl, or null or empty for glibc.
// Anything else fails with the line to print: `Invalid VSCODE_PREBAKE_LIBC
// "<value>": expected glibc or musl`.
Error parseLibcSetting(const char* value, ServerLibc& libc);

// The build's name for an architecture word ("x64" or "arm64").
std::string serverBuildName(const std::string& arch, ServerLibc libc);

}  // namespace prebake
