// The run driver: checks the environment and the arguments, hands every
// commit hash of the release list to seven download workers, then installs
// the list of extensions into each commit's server in list order. Any
// failure prints one line and ends the process at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "provision/provision.h"

namespace prebake {

// The per-commit work, passed in so that the driver can be exercised with
// stand-ins.
struct Operations {
  // On a failure, failure.source names the build whose download or unpack
  // failed ("VS Code server binary from <address>"), or stays empty where
  // no address applies: the line before the failure line then names the
  // commit server directory. failure.hint, when set, comes before that line.
  std::function<Error(const std::string& baseDir, const std::string& commitHash,
                      const std::string& targetPlatform,
                      CommitFailure& failure)>
      downloadBinary;
  std::function<Error(const std::string& baseDir,
                      const std::string& commitHash)>
      installExtensionFn;
  // Set-up that runs after the start-up checks and before the first row is
  // read; a failure is the line to print, and the run ends with status 1.
  // Unset: nothing to set up.
  std::function<Error()> prepare;
  // Runs once every download has ended, before the install phase, with the
  // commits in list order. Unset: nothing.
  std::function<void(const std::string& baseDir,
                     const std::vector<std::string>& commits)>
      downloadsDone;
  // Runs once every commit is installed, before the run ends with status 0.
  // Unset: nothing more.
  std::function<void()> finish;
};

inline constexpr int kConcurrency = 7;

// The whole run; returns the exit status for a run that ends on the main
// thread. Failures met elsewhere end the process themselves.
int runDriver(int argc, char** argv, const Operations& ops);

// The next commit hash of the list, or nullopt at its end. A bad list ends
// the process before returning.
using NextHash = std::function<std::optional<std::string>()>;

// Downloads every hash that nextHash yields on kConcurrency workers, then
// installs each in list order. Returns the hashes in list order.
std::vector<std::string> runPhases(const std::string& baseDir,
                                   const std::string& targetPlatform,
                                   const NextHash& nextHash,
                                   const Operations& ops);

}  // namespace prebake
