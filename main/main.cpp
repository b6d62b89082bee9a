// vscode-prebake: provisions a home directory with the VS Code server build
// of every commit in a release list and installs the extension into each.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "install/extension_list.h"
#include "install/installer.h"
#include "main/driver.h"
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
  prebake::ProvisionOptions options;
  prebake::ExtensionList extensions;
  const prebake::Operations ops{
      [&options](const std::string& baseDir, const std::string& commitHash,
                 const std::string& targetPlatform) {
        return prebake::downloadBinary(baseDir, commitHash, targetPlatform,
                                       options);
      },
      [&extensions](const std::string& baseDir, const std::string& commitHash) {
        return prebake::installExtensionFn(baseDir, commitHash, extensions);
      },
      // The client list, the retry settings and the extension list are only
      // read, so they are checked before the cache directory is created: a
      // mistyped value leaves nothing behind.
      [&options, &extensions] {
        prebake::Error err =
            options.clients.parse(::getenv("VSCODE_PREBAKE_CLIENTS"));
        if (err.failed()) return err;
        err = options.retry.prepare(::getenv("VSCODE_PREBAKE_RETRIES"),
                                    ::getenv("VSCODE_PREBAKE_STALL_SECONDS"));
        if (err.failed()) return err;
        err = extensions.parse(::getenv("VSCODE_PREBAKE_EXTENSIONS"));
        if (err.failed()) return err;
        return options.cache.prepare(::getenv("VSCODE_PREBAKE_CACHE"));
      }};
  return prebake::runDriver(argc, argv, ops);
}
