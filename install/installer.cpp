#include "install/installer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "install/child_start.h"
#include "install/dependency_check.h"
#include "install/relay.h"

namespace prebake {

namespace {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Close-on-exec from birth: another thread spawning a program at the same
// moment must not hand it our pipe ends.
Error openPipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Error::fail(sysCause("pipe2", "", errno));
  pipe.readEnd.reset(fds[0]);
  pipe.writeEnd.reset(fds[1]);
  return Error();
}

// How long the relays may wait with nothing to read after the child has
// ended, and how long they may go on at most once what the pipes held then
// is relayed. The child's own output is in the pipes by then; only a process
// it left behind holding the pipes keeps a stream open longer, and that must
// not hold up the run, silent or writing without pause.
constexpr std::chrono::seconds kIdleAfterExit{2};
constexpr std::chrono::seconds kMostAfterExit{10};

}  // namespace

Error installExtension(const std::string& serverDir, const std::string& homeDir,
                       const ExtensionList& extensions) {
  ChildCommand command;
  command.program = joinPath({serverDir, "server", "bin", "code-server"});
  // One call for the whole list: several code-server runs on one extensions
  // folder at once race over it.
  command.argv = {command.program};
  for (const std::string& item : extensions.items()) {
    command.argv.push_back("--install-extension");
    command.argv.push_back(item);
  }
  command.env = environmentWithHome(homeDir);
  Pipe out;
  Error err = openPipe(out);
  if (err.failed()) return err.wrap("error getting stdout pipe");
  Pipe errPipe;
  err = openPipe(errPipe);
  if (err.failed()) return err.wrap("error getting stderr pipe");
  pid_t pid = -1;
  err = startChild(command, out.writeEnd.get(), errPipe.writeEnd.get(), pid);
  if (err.failed()) return err.wrap("error starting command");
  // Only the child may hold the write ends now, so each relay sees the end
  // of its stream once the child (and whatever it passed them to) is done.
  out.writeEnd.reset();
  errPipe.writeEnd.reset();
  ChildRelays relays;
  Error relayErr = relays.start(out.readEnd, errPipe.readEnd);
  // Reaping the child does not close our read ends, so its output is still
  // relayed whole; waiting for it here, rather than for the ends of the
  // streams, keeps a process it left behind from stalling the run.
  err = waitChild(pid);
  relays.finish(kIdleAfterExit, kMostAfterExit);
  // The child's bytes stay as they came; only a line left open is ended.
  endChildOutput();
  if (relayErr.failed()) return relayErr;
  return err.wrap("error waiting for command");
}

std::string installingLine(const std::string& packages,
                           const std::string& commitHash) {
  return "Installing " + packages + " into VS Code server at commit " +
         commitHash;
}

Error installExtensionFn(const std::string& baseDir,
                         const std::string& commitHash,
                         const ExtensionList& extensions) {
  if (extensions.items().empty()) return Error();
  const std::string vscodeServerDir = commitServerDir(baseDir, commitHash);
  std::string homeDir;
  Error err = absoluteDir(baseDir, homeDir).wrap("error setting HOME");
  if (err.ok()) {
    writeOut(installingLine(extensions.text(), commitHash) + "\n");
    err = installExtension(vscodeServerDir, homeDir, extensions);
  }
  if (err.failed()) return err.wrap("error installing extension");
  // The server ends with status 0 even when it could not fetch what a
  // package needs; that is found here, and reads as its own line.
  return checkDeclaredExtensions(vscodeServerDir, homeDir, extensions);
}

}  // namespace prebake
