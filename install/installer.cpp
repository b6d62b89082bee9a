#include "install/installer.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/path.h"
#include "common/unique_fd.h"
#include "install/child_start.h"
#include "install/relay.h"

namespace prebake {

namespace {

constexpr const char* kExtensionPackage =
    "/var/init_data/quorvelin-vs-code.vsix";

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

// The child's environment: ours, with HOME naming the home being
// provisioned, so that the server keeps its extensions below it.
std::vector<std::string> childEnvironment(const std::string& homeDir) {
  const std::string home = "HOME=" + homeDir;
  std::vector<std::string> env;
  bool placed = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("HOME=")) {
      env.emplace_back(*entry);
    } else if (!placed) {
      env.push_back(home);
      placed = true;
    }
  }
  if (!placed) env.push_back(home);
  return env;
}

// How long the relays may wait with nothing to read after the child has
// ended, and how long they may go on at most once what the pipes held then
// is relayed. The child's own output is in the pipes by then; only a process
// it left behind holding the pipes keeps a stream open longer, and that must
// not hold up the run, silent or writing without pause.
constexpr std::chrono::seconds kIdleAfterExit{2};
constexpr std::chrono::seconds kMostAfterExit{10};

// "killed", "segmentation fault": the system's description with its
// sentence capital dropped; acronyms such as "I/O" keep theirs. Signals the
// system does not describe are named by number.
std::string signalName(int sig) {
  const char* text = ::sigdescr_np(sig);
  if (text == nullptr) return "signal " + std::to_string(sig);
  std::string name = text;
  if (name.size() > 1 && islower(static_cast<unsigned char>(name[1])))
    name[0] = static_cast<char>(tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// How a child that did not end with status 0 ended.
std::string describeEnd(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + signalName(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

Error waitChild(pid_t pid) {
  int status = 0;
  pid_t got = ::waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR) got = ::waitpid(pid, &status, 0);
  if (got < 0) return Error::fail(sysCause("waitpid", "", errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  return Error::fail(describeEnd(status));
}

// The base directory as an absolute, clean path.
Error absoluteDir(const std::string& dir, std::string& absolute) {
  if (dir.starts_with('/')) {
    absolute = cleanPath(dir);
    return Error();
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Error::fail(sysCause("getcwd", "", ec));
  absolute = joinPath({cwd.native(), dir});
  return Error();
}

}  // namespace

Error installExtension(const std::string& serverDir,
                       const std::string& homeDir) {
  ChildCommand command;
  command.program = joinPath({serverDir, "server", "bin", "code-server"});
  command.argv = {command.program, "--install-extension", kExtensionPackage};
  command.env = childEnvironment(homeDir);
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
  if (relayErr.failed()) return relayErr;
  return err.wrap("error waiting for command");
}

Error installExtensionFn(const std::string& baseDir,
                         const std::string& commitHash) {
  const std::string vscodeServerDir = commitServerDir(baseDir, commitHash);
  std::string homeDir;
  Error err = absoluteDir(baseDir, homeDir).wrap("error setting HOME");
  if (err.ok()) err = installExtension(vscodeServerDir, homeDir);
  return err.wrap("error installing extension");
}

}  // namespace prebake
