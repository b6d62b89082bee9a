#include "install/child_start.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/path.h"
#include "common/unique_fd.h"

namespace prebake {

namespace {

// Where the child gave up before its program ran.
enum class ChildStep : int { kStreams, kSignals, kGroup, kDeathSignal, kExec };

// What a child that gave up writes into the error pipe: one write of a few
// bytes, which a pipe delivers whole.
struct ChildReport {
  ChildStep step;
  int errnum;
};

// The error pipe's end in the child once the streams are in place: the only
// descriptor kept past the standard ones, until the exec closes it.
constexpr int kReportFd = STDERR_FILENO + 1;

// Everything the child uses, made before the fork: between fork and exec it
// makes only async-signal-safe calls and allocates nothing.
struct ChildPlan {
  const char* program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int streams[3];  // What become its standard input, output and error.
  int reportFd;
  bool ownGroup;
  pid_t parent;  // Our pid, to see whether we ended before the child began.
};

// The null-terminated list of pointers that execve takes.
std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (const std::string& s : texts)
    list.push_back(const_cast<char*>(s.c_str()));
  list.push_back(nullptr);
  return list;
}

[[noreturn]] void giveUp(int reportFd, ChildStep step) {
  const ChildReport report{step, errno};
  ssize_t n;
  do {
    n = ::write(reportFd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// A copy of fd above the standard streams (fd itself when it is already),
// so that putting one stream in place cannot close another's source.
int aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// Closes every descriptor from `low` on. glibc brought closefrom in 2.34;
// before it (Debian 11 has 2.31) the kernel's close_range does the same, and
// where the kernel lacks that too (before Linux 5.9), each descriptor below
// the limit is closed in turn. Async-signal-safe, for the forked child.
void closeFrom(int low) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  ::closefrom(low);
#else
  if (::syscall(__NR_close_range, low, ~0U, 0) == 0) return;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  for (rlim_t fd = low; fd < limit.rlim_cur; ++fd) {
    ::close(static_cast<int>(fd));
  }
#endif
}

// Runs in the child: streams, descriptors, signals, then the program.
[[noreturn]] void runChild(const ChildPlan& plan) {
  int report = aboveStandardStreams(plan.reportFd);
  if (report < 0) ::_exit(127);
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = aboveStandardStreams(plan.streams[i]);
    if (sources[i] < 0) giveUp(report, ChildStep::kStreams);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(sources[i], i) < 0) giveUp(report, ChildStep::kStreams);
  }
  if (report != kReportFd) {
    if (::dup3(report, kReportFd, O_CLOEXEC) < 0)
      giveUp(report, ChildStep::kStreams);
    report = kReportFd;
  }
  // Also closes what code outside ours opened without close-on-exec.
  closeFrom(kReportFd + 1);
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigset_t none;
  sigemptyset(&none);
  if (::sigaction(SIGPIPE, &byDefault, nullptr) != 0 ||
      ::sigaction(SIGCHLD, &byDefault, nullptr) != 0 ||
      ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
    giveUp(report, ChildStep::kSignals);
  }
  if (plan.ownGroup) {
    if (::setpgid(0, 0) != 0) giveUp(report, ChildStep::kGroup);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      giveUp(report, ChildStep::kDeathSignal);
    }
    if (::getppid() != plan.parent) ::_exit(127);
  }
  ::execve(plan.program, plan.argv.data(), plan.envp.data());
  giveUp(report, ChildStep::kExec);
}

// Blocks every signal while it lives, so that no handler of ours runs in the
// child before it has set its own signals up.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

void reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string describeReport(const ChildReport& report,
                           const std::string& program) {
  switch (report.step) {
    case ChildStep::kStreams:
      return sysCause("dup2", "", report.errnum);
    case ChildStep::kSignals:
      return sysCause("sigaction", "", report.errnum);
    case ChildStep::kGroup:
      return sysCause("setpgid", "", report.errnum);
    case ChildStep::kDeathSignal:
      return sysCause("prctl", "", report.errnum);
    case ChildStep::kExec:
      break;
  }
  return sysCause("execve", program, report.errnum);
}

// The error pipe ends without a word when the exec succeeded, and carries
// the child's report when it did not.
Error awaitExec(int reportFd, pid_t child, const std::string& program,
                pid_t& pid) {
  ChildReport report;
  char* into = reinterpret_cast<char*>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(reportFd, into + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Without a whole report the program runs (a failing read of the pipe
  // leaves its fate to the wait).
  if (got < sizeof report) {
    pid = child;
    return Error();
  }
  reap(child);
  return Error::fail(describeReport(report, program));
}

// "killed", "segmentation fault": the system's description with its
// sentence capital dropped; acronyms such as "I/O" keep theirs. Signals the
// system does not describe are named by number.
std::string signalName(int sig) {
#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 32)
  // glibc before 2.32 (Debian 11 has 2.31) has the same table, unwrapped.
  const char* text = sig > 0 && sig < NSIG ? ::sys_siglist[sig] : nullptr;
#else
  const char* text = ::sigdescr_np(sig);
#endif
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

// Success for status 0, else how the child ended.
Error endedAs(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  return Error::fail(describeEnd(status));
}

}  // namespace

std::vector<std::string> environmentWithHome(const std::string& homeDir) {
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

Error startChild(const ChildCommand& command, int outFd, int errFd,
                 pid_t& pid) {
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.valid())
    return Error::fail(sysCause("open", "/dev/null", errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Error::fail(sysCause("pipe2", "", errno));
  UniqueFd reportRead(fds[0]);
  UniqueFd reportWrite(fds[1]);
  const ChildPlan plan{command.program.c_str(),
                       pointersTo(command.argv),
                       pointersTo(command.env),
                       {devNull.get(), outFd, errFd},
                       reportWrite.get(),
                       command.ownProcessGroup,
                       ::getpid()};
  pid_t child = -1;
  int forkErrno = 0;
  {
    AllSignalsBlocked blocked;
    child = ::fork();
    forkErrno = errno;
    if (child == 0) runChild(plan);
  }
  if (child < 0) return Error::fail(sysCause("fork", "", forkErrno));
  // Also from this side, so that the group exists whoever runs first (after
  // the child's exec this fails harmlessly).
  if (command.ownProcessGroup) (void)::setpgid(child, child);
  // Only the child holds the write end now, so the pipe ends at its exec.
  reportWrite.reset();
  return awaitExec(reportRead.get(), child, command.program, pid);
}

Error waitChild(pid_t pid) {
  int status = 0;
  pid_t got = ::waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR) got = ::waitpid(pid, &status, 0);
  if (got < 0) return Error::fail(sysCause("waitpid", "", errno));
  return endedAs(status);
}

Error waitChildWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked often at first, as a quick answer is the usual one.
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::fail(sysCause("waitpid", "", errno));
    if (got == pid) return endedAs(status);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  // The group goes first, so that nothing the child started lives on.
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  reap(pid);
  return Error::fail("still running after " + std::to_string(limit.count()) +
                     " s, killed");
}

}  // namespace prebake
