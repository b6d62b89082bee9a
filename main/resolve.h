// The --resolve mode: release-list rows from version numbers. Each argument
// (main/resolve_items.h) stands for one or more versions: 1.96.0 or "latest"
// itself, 1.96 or recent:3 picked from the update service's release list,
// which is asked for once, when an argument needs it. Each version is asked
// of the service for the server build of the target's architecture, and its
// row, "<version>,<commit>", goes to standard output, in the arguments'
// order, so that "--resolve ... > releases.csv" writes a list the tool
// accepts. Every other line of the mode goes to standard error. Its requests
// keep to VSCODE_PREBAKE_RETRIES and VSCODE_PREBAKE_STALL_SECONDS, as a
// run's do.
#pragma once

#include <optional>

namespace prebake {

// When argv[1] is "--resolve", runs the mode and returns its exit status:
// 0 when every argument resolved, 255 when one could not be, 1 for a
// command line that is not one of such arguments, an unsupported TARGETPLATFORM,
// an unknown or bad setting (nothing is asked then), or rows that could not
// be written (standard output closed at start among them). Otherwise
// does nothing and returns nullopt. curl_global_init must have run before.
std::optional<int> runResolveMode(int argc, char** argv);

}  // namespace prebake
