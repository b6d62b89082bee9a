#include "provision/clients.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "common/blanks.h"
#include "common/console.h"
#include "common/path.h"
#include "common/temp_files.h"
#include "common/unique_fd.h"
#include "download/published_digest.h"
#include "install/child_start.h"
#include "provision/provision.h"
#include "unpack/byte_source.h"
#include "unpack/file_ops.h"
#include "unpack/lone_file.h"

namespace prebake {

namespace {

const ArchiveTexts kCLITexts{
    "VS Code CLI",
    "VS Code CLI",
    "error extracting CLI",
    "error removing the failed CLI download",
    "error verifying CLI",
    {"error downloading CLI", "error saving CLI: error creating file",
     "error saving CLI"},
    false};

// A program that we write and then run must be open for writing nowhere at
// its exec, or the exec fails with ETXTBSY. A child that another worker
// forks holds copies of all our descriptors until its own exec, so no fork
// may happen while a program file is open for writing: forks wait for the
// writers to close, and a new writer waits while a fork is on its way.
class ExecGate {
 public:
  void beginWrite() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return forks_ == 0; });
    ++writers_;
  }
  void endWrite() { leave(writers_); }
  void beginFork() {
    std::unique_lock<std::mutex> lock(mu_);
    ++forks_;
    cv_.wait(lock, [this] { return writers_ == 0; });
  }
  void endFork() { leave(forks_); }

 private:
  void leave(int& count) {
    std::lock_guard<std::mutex> lock(mu_);
    --count;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int writers_ = 0;
  int forks_ = 0;
};

ExecGate& execGate() {
  static ExecGate gate;
  return gate;
}

// The CLI while it is written: a file under a temporary name beside its
// final one, removed again unless it reached that name.
class ProgramFile {
 public:
  ProgramFile() = default;
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  ~ProgramFile() {
    close();
    if (path_.empty()) return;
    (void)::unlink(path_.c_str());
    forgetTempFile(path_);
  }

  // Creates a fresh file named .<final name>.tmp-XXXXXX beside finalPath.
  Error create(const std::string& finalPath);
  // Drops what was written, so that the file can be written from the start.
  Error empty();
  // Sets mode 0700 exactly and closes the file.
  Error finish();
  // Renames the closed file to finalPath.
  Error rename(const std::string& finalPath);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  void close() {
    if (!fd_.valid()) return;
    fd_.reset();
    execGate().endWrite();
  }

  UniqueFd fd_;
  std::string path_;
};

Error ProgramFile::create(const std::string& finalPath) {
  const size_t slash = finalPath.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = finalPath.substr(0, start) + "." +
                     finalPath.substr(start) + ".tmp-XXXXXX";
  execGate().beginWrite();
  fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd_.valid()) {
    const int err = errno;
    execGate().endWrite();
    return Error::fail(sysCause("open", name, err));
  }
  path_ = std::move(name);
  noteTempFile(path_);
  return Error();
}

Error ProgramFile::empty() {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return Error::fail(sysCause("truncate", path_, errno));
  }
  return Error();
}

Error ProgramFile::finish() {
  if (::fchmod(fd_.get(), 0700) != 0) {
    return Error::fail(sysCause("chmod", path_, errno));
  }
  // Some file systems report a failed write only when the file is closed.
  const int err = ::close(fd_.release()) == 0 ? 0 : errno;
  execGate().endWrite();
  if (err != 0) return Error::fail(sysCause("close", path_, err));
  return Error();
}

Error ProgramFile::rename(const std::string& finalPath) {
  if (::rename(path_.c_str(), finalPath.c_str()) != 0) {
    return Error::fail(sysCause("rename", path_ + " " + finalPath, errno));
  }
  forgetTempFile(path_);
  path_.clear();
  return Error();
}

// How long the CLI's --version may take. A real CLI answers in about a
// second, under emulation too; one that does not end (a damaged build, a
// program waiting for a terminal) must not hold the run.
constexpr std::chrono::seconds kCLICheckLimit{30};

// Runs the CLI once with --version, as Remote-SSH does after its own
// download, with HOME at the home being provisioned and its output
// discarded, for at most kCLICheckLimit.
Error checkCLI(const std::string& program, const std::string& baseDir) {
  std::string homeDir;
  Error err = absoluteDir(baseDir, homeDir);
  if (err.failed()) return err.wrap("error setting HOME");
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull.valid()) {
    return Error::fail(sysCause("open", "/dev/null", errno));
  }
  ChildCommand command{
      program, {program, "--version"}, environmentWithHome(homeDir)};
  command.ownProcessGroup = true;
  pid_t pid = -1;
  execGate().beginFork();
  err = startChild(command, devNull.get(), devNull.get(), pid);
  execGate().endFork();
  if (err.failed()) return err;
  return waitChildWithin(pid, kCLICheckLimit).wrap(program + " --version");
}

std::string cliPathOf(const std::string& baseDir,
                      const std::string& commitHash) {
  return joinPath({baseDir, ".vscode-server", "code-" + commitHash});
}

// A CLI that an earlier run left at code-<commit> is kept when it is a
// regular file that passes the check a downloaded one passes; anything
// else there is replaced by a download, as without keeping.
bool keepCLI(const std::string& baseDir, const std::string& commitHash) {
  const std::string cliPath = cliPathOf(baseDir, commitHash);
  struct stat st;
  if (::lstat(cliPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (checkCLI(cliPath, baseDir).failed()) return false;
  writeOut("Keeping VS Code CLI at commit " + commitHash + " in " + cliPath +
           "\n");
  return true;
}

// The CLI at <base>/.vscode-server/code-<commit>, mode 0700. It is written
// under a temporary name and takes its final name only once it has run, so
// a partial or failing CLI never sits where the client looks. A failure
// sets failedSource to where the CLI came from.
Error installCLI(const std::string& baseDir, const std::string& commitHash,
                 const std::string& targetPlatform, const ArchiveRules& rules,
                 StagedArchive& toCache, std::string& failedSource) {
  const std::string arch = architectureWord(targetPlatform);
  const std::string cliPath = cliPathOf(baseDir, commitHash);
  ArchiveFetch fetch(
      kCLITexts,
      {commitHash,
       getVSCodeCLIURL(commitHash, targetPlatform, rules.updateBase),
       metadataURL(rules.updateBase, commitHash, "cli-alpine-" + arch),
       cliCacheFileName(arch, commitHash),
       joinPath({commitServerDir(baseDir, commitHash), "vscode-cli.tar.gz"})},
      rules);
  ProgramFile cli;
  Error err = cli.create(cliPath).wrap("error saving CLI");
  if (err.ok()) {
    err = fetch.obtain(
        [&cli](ByteSource& source) {
          return extractLoneFile(source, "code", cli.fd(), cli.path());
        },
        [&cli] { return cli.empty(); });
  }
  if (err.ok()) err = cli.finish().wrap("error saving CLI");
  // A cached CLI that does not run names its file, which holds the fault.
  if (err.ok()) {
    err = checkCLI(cli.path(), baseDir);
    if (!fetch.cacheFile().empty()) err = err.wrap(fetch.cacheFile());
    err = err.wrap("error checking CLI");
  }
  if (err.ok()) err = cli.rename(cliPath).wrap("error saving CLI");
  if (err.failed()) {
    failedSource = fetch.origin();
    return err;
  }
  writeOut("Saved VS Code CLI to " + cliPath + "\n");
  // Only now that the CLI it holds has run is a downloaded archive staged.
  fetch.stage(toCache);
  return Error();
}

// What is at linkPath, as a phrase: "a directory", "a link to <target>".
std::string describeFound(const std::string& linkPath) {
  struct stat st;
  if (::lstat(linkPath.c_str(), &st) != 0) {
    return "not to be examined (" + sysCause("lstat", linkPath, errno) + ")";
  }
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISLNK(st.st_mode)) return "a special file";
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlink(linkPath.c_str(), target.data(), PATH_MAX);
  if (n < 0) return "a link (" + sysCause("readlink", linkPath, errno) + ")";
  return "a link to " + std::string(target.data(), n);
}

// <base>/.vscode-server/bin/<commit>, a relative link to the server, so that
// it still resolves when the home is copied elsewhere. A link with that
// target already there is kept; anything else there is left untouched and
// fails the commit.
Error linkServer(const std::string& baseDir, const std::string& commitHash) {
  const std::string binDir = joinPath({baseDir, ".vscode-server", "bin"});
  const std::string linkPath = joinPath({binDir, commitHash});
  const std::string target = "../cli/servers/Stable-" + commitHash + "/server";
  Error err = makeDirs(binDir, 0755);
  if (err.failed()) return err.wrap("error linking server");
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
    if (errno != EEXIST) {
      return Error::fail("error linking server: " +
                         sysCause("symlink", linkPath, errno));
    }
    const std::string found = describeFound(linkPath);
    if (found != "a link to " + target) {
      return Error::fail("error linking server: " + linkPath + " is " + found +
                         ", not a link to " + target);
    }
  }
  writeOut("Linked " + linkPath + " to " + target + "\n");
  return Error();
}

// How many CLIs Remote-SSH leaves in a home when a developer connects.
constexpr size_t kRemoteSSHKeeps = 5;
constexpr std::string_view kCLIPrefix = "code-";

struct CLIFile {
  std::string commit;
  time_t modified;
};

// Every CLI of the home, as Remote-SSH counts them: the regular files
// code-<commit> in .vscode-server.
std::vector<CLIFile> cliFiles(const std::string& baseDir) {
  const std::string dir = joinPath({baseDir, ".vscode-server"});
  std::vector<DirEntry> entries;
  std::vector<CLIFile> found;
  if (listDir(dir, entries).failed()) return found;
  for (const DirEntry& entry : entries) {
    if (!entry.name.starts_with(kCLIPrefix)) continue;
    const std::string path = joinPath({dir, entry.name});
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({entry.name.substr(kCLIPrefix.size()), st.st_mtime});
  }
  return found;
}

// The placed commits of the list, each once, where its last row is.
std::vector<std::string> inListOrder(const std::vector<std::string>& commits,
                                     const std::set<std::string>& placed) {
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
    if (placed.contains(*it) && seen.insert(*it).second) order.push_back(*it);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

// Only the modification time: the access time says nothing here.
void setModified(const std::string& path, time_t when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    writeOut("Could not set the time of " + path + ": " +
             sysCause("utimensat", path, errno) + "\n");
  }
}

// The commits whose CLIs are beyond the five newest, oldest first: kept CLIs
// keep their times, so these need not be the first rows of the list.
void notePruned(const std::string& baseDir) {
  std::vector<CLIFile> files = cliFiles(baseDir);
  if (files.size() <= kRemoteSSHKeeps) return;
  std::sort(files.begin(), files.end(), [](const CLIFile& a, const CLIFile& b) {
    return a.modified != b.modified ? a.modified < b.modified
                                    : a.commit < b.commit;
  });
  const size_t n = files.size() - kRemoteSSHKeeps;
  std::string names;
  for (size_t i = 0; i < n; ++i) {
    names += (i == 0 ? "" : ", ") + files[i].commit;
  }
  writeOut("Remote-SSH keeps the " + std::to_string(kRemoteSSHKeeps) +
           " newest CLIs: connecting may remove the " + std::to_string(n) +
           " oldest (" + names + ")\n");
}

}  // namespace

void CLITimes::placed(const std::string& commitHash) {
  std::lock_guard lock(mu_);
  placed_.insert(commitHash);
}

void CLITimes::apply(const std::string& baseDir,
                     const std::vector<std::string>& commits) {
  std::lock_guard lock(mu_);
  const std::vector<std::string> order = inListOrder(commits, placed_);
  time_t newestOther = 0;
  for (const CLIFile& file : cliFiles(baseDir)) {
    if (!placed_.contains(file.commit)) {
      newestOther = std::max(newestOther, file.modified);
    }
  }
  // The last is now, unless a CLI kept in place is as new: then all move
  // past it.
  const time_t count = static_cast<time_t>(order.size());
  time_t when = std::max(::time(nullptr) - count + 1, newestOther + 1);
  for (const std::string& commit : order) {
    setModified(cliPathOf(baseDir, commit), when++);
  }
  notePruned(baseDir);
}

Error ClientSet::parse(const char* value) {
  *this = ClientSet();
  std::string_view rest = value != nullptr ? value : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view word = trimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    if (word == "remote-ssh") {
      remoteSSH = true;
      if (!cliTimes) cliTimes = std::make_shared<CLITimes>();
    } else if (word == "dev-containers") {
      devContainers = true;
    } else if (!word.empty()) {
      *this = ClientSet();
      return Error::fail("VSCODE_PREBAKE_CLIENTS names an unknown client: " +
                         std::string(word) +
                         " (known: remote-ssh, dev-containers)");
    }
  }
  return Error();
}

Error prepareClients(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform,
                     const ClientSet& clients, const ArchiveRules& rules,
                     bool keepExisting, StagedArchive& toCache,
                     std::string& failedSource) {
  // The link first: it needs no network, so a home that is in its way
  // fails the commit before a download.
  if (clients.devContainers) {
    Error err = linkServer(baseDir, commitHash);
    if (err.failed()) return err;
  }
  if (clients.remoteSSH) {
    if (keepExisting && keepCLI(baseDir, commitHash)) return Error();
    Error err = installCLI(baseDir, commitHash, targetPlatform, rules, toCache,
                           failedSource);
    if (err.ok() && clients.cliTimes) clients.cliTimes->placed(commitHash);
    return err;
  }
  return Error();
}

}  // namespace prebake
