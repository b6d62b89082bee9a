// The provisioning room (provision/): where the download and unpack rooms
// meet. It owns the steps of one commit (downloadBinary) and the address
// rules of the update service.
//
// Server provisioning: downloads one commit's VS Code server build from the
// update service (or takes it from the download cache), unpacks it into the
// commit server directory and lays it out as <commit server dir>/server with
// its programs executable.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "download/cache.h"
#include "download/digest_list.h"
#include "download/progress.h"
#include "download/retry.h"
#include "download/update_url.h"
#include "provision/clients.h"
#include "provision/server_build.h"
#include "unpack/dedup_index.h"

namespace prebake {

// Provisions the server of one commit under baseDir.
Error downloadBinary(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform);

// What the run's settings ask of every commit, read once at start.
struct ProvisionOptions {
  // A build found there is unpacked from it without a request, and a
  // download is stored once the whole commit has succeeded with it.
  DownloadCache cache;
  // What to lay out beside each server for the clients that will connect.
  ClientSet clients;
  // A download that fails in a way that can pass is tried again, from a
  // clean start; each transfer keeps to the stall limit.
  RetryPolicy retry;
  // Set: each server's files that match a file of a server laid out before
  // it in this run are replaced by hard links to that file.
  std::shared_ptr<DedupIndex> dedup;
  // Hears of every transfer and of every server in place; null: no
  // progress lines.
  ProgressReporter* progress = nullptr;
  // A server already in the commit server directory is kept, its programs
  // made executable again, instead of being downloaded; so is a CLI already
  // beside it that runs.
  bool keepExisting = false;
  // Whether each archive's SHA-256 is checked, and against what.
  Verification verify;
  // The update service's base address (download/update_url.h).
  std::string updateBase = builtInUpdateBase();
  // The C library of the server builds.
  ServerLibc libc = ServerLibc::kGlibc;
};

// What the lines before a failed commit's failure line say.
struct CommitFailure {
  // On a failure of a download or an unpack, the build and where it came
  // from: "VS Code server binary from <address or cache file>" or "VS Code
  // CLI from <...>"; for a hash that is refused, "checking the commit hash".
  // Empty where no address applies (the commit server directory, the
  // layout, the link).
  std::string source;
  // A line to print first, without its line break; empty: none. A run that
  // does not keep servers fails over one already in place, and this line
  // names it: "A VS Code server is already in place at <dir>/server;
  // VSCODE_PREBAKE_KEEP_EXISTING=1 keeps it".
  std::string hint;
};

// The same with the run's settings; a failure fills in failure.
Error downloadBinary(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform,
                     const ProvisionOptions& options, CommitFailure& failure);

// The mode a file unpacked at rel (below the commit server directory, in the
// archive's top directory) with mode has once the server is laid out: 0755
// for the programs the layout makes executable, else mode narrowed by the
// umask. Deduplication gives a file shared by servers this mode from the
// start.
mode_t laidOutMode(const std::string& rel, mode_t mode);

// The architecture word of a target platform, "x64" or "arm64"; nullptr for
// an unsupported platform.
const char* architectureWord(const std::string& targetPlatform);

// The download address of a commit's server build for the target platform
// and C library, below the update service's base address. An unsupported
// platform prints "Unsupported platform: <platform>" and ends the process
// with status 1.
std::string getVSCodeServerBinaryURL(
    const std::string& commitHash, const std::string& targetPlatform,
    const std::string& updateBase = builtInUpdateBase(),
    ServerLibc libc = ServerLibc::kGlibc);

// The download address of a commit's CLI build (the editor's command-line
// program, for Alpine and every other Linux) for the target platform, with
// the same base and architecture word; an unsupported platform ends the
// process the same way.
std::string getVSCodeCLIURL(
    const std::string& commitHash, const std::string& targetPlatform,
    const std::string& updateBase = builtInUpdateBase());

}  // namespace prebake
