// Connecting clients: what the editor's remote clients look for in a home
// beside a commit's server, laid out at build time so that connecting needs
// no network. Remote-SSH runs the editor's CLI at
// <base>/.vscode-server/code-<commit> (it downloads the CLI when that file is
// missing), and the CLI starts the server in cli/servers/Stable-<commit>.
// Dev Containers (and WSL) start <base>/.vscode-server/bin/<commit>/bin/
// code-server (they download the server again when that path is missing).
// The clients to prepare for come from VSCODE_PREBAKE_CLIENTS.
#pragma once

#include <string>

#include "common/error.h"
#include "download/cache.h"
#include "download/progress.h"
#include "download/retry.h"

namespace prebake {

struct ClientSet {
  bool remoteSSH = false;      // "remote-ssh": the CLI beside each server.
  bool devContainers = false;  // "dev-containers": bin/<commit>.

  // Takes a comma-separated list of client names (null or empty: none;
  // spaces around a name and empty items are ignored). An unknown name
  // fails with the line to print: "VSCODE_PREBAKE_CLIENTS names an unknown
  // client: <name> (known: remote-ssh, dev-containers)".
  Error parse(const char* value);
};

// Once the server of commitHash is in place under baseDir: for
// dev-containers, links bin/<commit> to the server; then for remote-ssh,
// downloads the commit's CLI build (or takes it from the cache), checks
// that it runs and puts it at code-<commit>; the download is tried again as
// retry allows, with progress (null: none) hearing of it. With
// keepExisting, a CLI already at code-<commit> that passes that check is
// kept instead. A downloaded CLI archive is staged in toCache, to be
// committed once the whole commit has succeeded.
// Errors begin "error linking server:", "error downloading CLI:", "error
// extracting CLI:", "error saving CLI:" or "error checking CLI:"; after the
// CLI's, failedSource reads "VS Code CLI from <address or cache file>". The
// platform must be supported.
Error prepareClients(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform,
                     const ClientSet& clients, const DownloadCache& cache,
                     const RetryPolicy& retry, bool keepExisting,
                     ProgressReporter* progress, StagedFile& toCache,
                     std::string& failedSource);

}  // namespace prebake
