// The base address of the update service: "https://" and the built-in host
// (PREBAKE_UPDATE_HOST, fixed when the tool is built), or the mirror that
// VSCODE_PREBAKE_UPDATE_URL names, such as an artifact proxy that serves the
// service below a path. Every request to the service is made below it:
// archives at <base>/commit:..., the API at <base>/api/....
#pragma once

#include <string>

#include "common/error.h"

namespace prebake {

// "https://<built-in host>".
std::string builtInUpdateBase();

// Reads VSCODE_PREBAKE_UPDATE_URL, https://<host>[:<port>][/<path>], into
// base without a trailing "/"; null or empty gives builtInUpdateBase().
// Another scheme, an empty host, a port that is not a number from 1 to
// 65535, user information, a query, a fragment, or a space or control
// character fails with the line to print: `Invalid VSCODE_PREBAKE_UPDATE_URL
// "<value>": expected https://<host>[:<port>][/<path>]`.
Error parseUpdateURL(const char* value, std::string& base);

}  // namespace prebake
