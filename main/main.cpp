// vscode-prebake: provisions a home directory with the VS Code server build
// of every commit in a release list and installs the run's extensions into
// each.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/console.h"
#include "install/data_leftovers.h"
#include "install/installer.h"
#include "main/driver.h"
#include "main/settings.h"
#include "main/standard_streams.h"
#include "provision/provision.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would be taken by
  // the first file, and output would land in it.
  if (!prebake::fillClosedStandardStreams()) return 1;
  // A peer that closes a socket must fail that transfer, not kill the run.
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD, left by the caller, would have the kernel reap our
  // children before we could wait for them.
  ::signal(SIGCHLD, SIG_DFL);
  // libcurl's global state is set up once, before any thread starts.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  prebake::RunSettings settings;
  prebake::DataLeftovers leftovers;
  const prebake::Operations ops{
      [&settings](const std::string& baseDir, const std::string& commitHash,
                  const std::string& targetPlatform,
                  prebake::CommitFailure& failure) {
        return prebake::downloadBinary(baseDir, commitHash, targetPlatform,
                                       settings.provision, failure);
      },
      [&settings](const std::string& baseDir, const std::string& commitHash) {
        return prebake::installExtensionFn(baseDir, commitHash,
                                           settings.extensions);
      },
      [&settings] {
        prebake::Error err = prebake::checkSettingNames(environ);
        if (err.failed()) return err;
        return prebake::readSettings(settings);
      },
      [&settings, &leftovers](const std::string& baseDir,
                              const std::vector<std::string>& commits) {
        const auto& dedup = settings.provision.dedup;
        const std::string line = dedup ? dedup->summaryLine() : "";
        if (!line.empty()) prebake::writeOut(line);
        const auto& cliTimes = settings.provision.clients.cliTimes;
        if (cliTimes) cliTimes->apply(baseDir, commits);
        if (!settings.extensions.items().empty()) leftovers.noteBefore(baseDir);
      },
      // With "none" nothing was installed, and the summary says so.
      [&settings, &leftovers] {
        leftovers.removeAdded();
        settings.progress.printSummary(!settings.extensions.items().empty());
      }};
  return prebake::runDriver(argc, argv, ops);
}
