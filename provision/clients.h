// Connecting clients: what the editor's remote clients look for in a home
// beside a commit's server, laid out at build time so that connecting needs
// no network. Remote-SSH runs the editor's CLI at
// <base>/.vscode-server/code-<commit> (it downloads the CLI when that file is
// missing), and the CLI starts the server in cli/servers/Stable-<commit>.
// Dev Containers (and WSL) start <base>/.vscode-server/bin/<commit>/bin/
// code-server (they download the server again when that path is missing).
// The clients to prepare for come from VSCODE_PREBAKE_CLIENTS.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "provision/archive_fetch.h"

namespace prebake {

// Remote-SSH keeps the five newest CLIs of a home by modification time and
// removes the others when a developer connects. The CLIs that a run places
// finish in whatever order their downloads do, so once the downloads are
// over their times are set in list order, and the run says which CLIs a
// connection may cost.
class CLITimes {
 public:
  // Notes that this run placed the CLI of commitHash. Any thread.
  void placed(const std::string& commitHash);

  // Once every download has ended: gives the placed CLIs under baseDir
  // modification times a second apart in the order of commits (a commit
  // listed twice by its later row), the last the newest, and all newer
  // than every other CLI in the home, which is not touched. A time that
  // cannot be set is reported ("Could not set the time of <path>: <cause>")
  // and the run goes on. With more than five CLIs in the home, prints
  // "Remote-SSH keeps the 5 newest CLIs: connecting may remove the <n>
  // oldest (<commits, oldest first>)".
  void apply(const std::string& baseDir,
             const std::vector<std::string>& commits);

 private:
  std::mutex mu_;
  std::set<std::string> placed_;
};

struct ClientSet {
  bool remoteSSH = false;      // "remote-ssh": the CLI beside each server.
  bool devContainers = false;  // "dev-containers": bin/<commit>.
  // With remote-ssh, the CLIs this run places.
  std::shared_ptr<CLITimes> cliTimes;

  // Takes a comma-separated list of client names (null or empty: none;
  // spaces around a name and empty items are ignored). An unknown name
  // fails with the line to print: "VSCODE_PREBAKE_CLIENTS names an unknown
  // client: <name> (known: remote-ssh, dev-containers)".
  Error parse(const char* value);
};

// Once the server of commitHash is in place under baseDir: for
// dev-containers, links bin/<commit> to the server; then for remote-ssh,
// downloads the commit's CLI build (or takes it from the cache), checks
// that it runs and puts it at code-<commit>; the archive is had under the
// run's rules (the cache, retries, progress, the digest check). With
// keepExisting, a CLI already at code-<commit> that passes that check is
// kept instead. A downloaded CLI archive is staged in toCache, to be
// committed once the whole commit has succeeded.
// Errors begin "error linking server:", "error downloading CLI:", "error
// extracting CLI:", "error verifying CLI:", "error saving CLI:" or "error
// checking CLI:"; after the CLI's, failedSource reads "VS Code CLI from
// <address or cache file>". The platform must be supported.
Error prepareClients(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform,
                     const ClientSet& clients, const ArchiveRules& rules,
                     bool keepExisting, StagedArchive& toCache,
                     std::string& failedSource);

}  // namespace prebake
