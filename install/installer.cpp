#include "install/installer.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/path.h"
#include "common/unique_fd.h"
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

// Owns posix_spawn's file actions and attributes for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }

  // The child's standard input reads the null device, its output and error
  // go to the two pipes, and nothing else stays open: closefrom also covers
  // descriptors that code outside ours opened without close-on-exec.
  int setStreams(int outFd, int errFd) {
    int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO,
                                                "/dev/null", O_RDONLY, 0);
    if (rc == 0)
      rc = ::posix_spawn_file_actions_adddup2(&actions_, outFd, STDOUT_FILENO);
    if (rc == 0)
      rc = ::posix_spawn_file_actions_adddup2(&actions_, errFd, STDERR_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    return rc;
  }

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this process chose for itself.
  int setSignals() {
    sigset_t none;
    sigset_t pipeOnly;
    sigemptyset(&none);
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    int rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &pipeOnly);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts program with the install arguments; glibc reports a failed exec
// (missing or not executable program) as posix_spawn's result.
Error spawnInstaller(const std::string& program, int outFd, int errFd,
                     pid_t& pid) {
  SpawnSetup setup;
  int rc = setup.setStreams(outFd, errFd);
  if (rc == 0) rc = setup.setSignals();
  if (rc != 0) return Error::fail(sysCause("posix_spawn setup", "", rc));
  std::string arg0 = program;
  std::string option = "--install-extension";
  std::string package = kExtensionPackage;
  char* const argv[] = {arg0.data(), option.data(), package.data(), nullptr};
  rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv,
                     environ);
  if (rc != 0) return Error::fail(sysCause("posix_spawn", program, rc));
  return Error();
}

// How long the relays may go on after the child has ended. Its own output
// is in the pipes by then and takes moments to drain; only a process it left
// behind holding the pipes keeps a stream open longer, and that must not
// hold up the run.
constexpr std::chrono::seconds kDrainAfterExit{2};

// The two relays of one child, each on a thread of its own.
class Relays {
 public:
  // Starts both relays. A stream whose relay cannot start is closed, so the
  // child meets a broken pipe instead of blocking on a full one.
  Error start(UniqueFd& out, UniqueFd& err);

  // Waits until both streams have ended, or, once the grace period is over,
  // stops the relays; then joins them.
  void finish(std::chrono::steady_clock::duration grace);

 private:
  void run(int fd, const char* name);

  UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::thread out_, err_;
};

Error Relays::start(UniqueFd& out, UniqueFd& err) {
  running_ = 2;
  try {
    out_ = std::thread(&Relays::run, this, out.get(), "stdout");
    err_ = std::thread(&Relays::run, this, err.get(), "stderr");
  } catch (const std::system_error& e) {
    std::lock_guard lock(mu_);
    running_ = out_.joinable() ? 1 : 0;
    if (!out_.joinable()) out.reset();
    err.reset();
    return Error::fail("error starting relay: " + e.code().message());
  }
  return Error();
}

void Relays::run(int fd, const char* name) {
  relayStream(fd, name, stop_.get());
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

void Relays::finish(std::chrono::steady_clock::duration grace) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, grace, [&] { return running_ == 0; })) {
      const uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    }
  }
  if (out_.joinable()) out_.join();
  if (err_.joinable()) err_.join();
}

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

}  // namespace

Error installExtension(const std::string& serverDir) {
  const std::string program =
      joinPath({serverDir, "server", "bin", "code-server"});
  Pipe out;
  Error err = openPipe(out);
  if (err.failed()) return err.wrap("error getting stdout pipe");
  Pipe errPipe;
  err = openPipe(errPipe);
  if (err.failed()) return err.wrap("error getting stderr pipe");
  pid_t pid = -1;
  err =
      spawnInstaller(program, out.writeEnd.get(), errPipe.writeEnd.get(), pid);
  if (err.failed()) return err.wrap("error starting command");
  // Only the child may hold the write ends now, so each relay sees the end
  // of its stream once the child (and whatever it passed them to) is done.
  out.writeEnd.reset();
  errPipe.writeEnd.reset();
  Relays relays;
  Error relayErr = relays.start(out.readEnd, errPipe.readEnd);
  // Reaping the child does not close our read ends, so its output is still
  // relayed whole; waiting for it here, rather than for the ends of the
  // streams, keeps a process it left behind from stalling the run.
  err = waitChild(pid);
  relays.finish(kDrainAfterExit);
  if (relayErr.failed()) return relayErr;
  return err.wrap("error waiting for command");
}

Error installExtensionFn(const std::string& baseDir,
                         const std::string& commitHash) {
  const std::string vscodeServerDir = commitServerDir(baseDir, commitHash);
  return installExtension(vscodeServerDir).wrap("error installing extension");
}

}  // namespace prebake
