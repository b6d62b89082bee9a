#include "main/driver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/console.h"
#include "common/path.h"
#include "common/quote.h"
#include "main/handoff_queue.h"
#include "main/release_list.h"
#include "main/resolve.h"
#include "main/usage.h"

namespace prebake {

namespace {

constexpr int kBadInput = 1;
constexpr int kFailed = 255;

// Keeps two downloads of one commit from running at once: a list that names
// a hash twice has its second download wait for the first.
class CommitGuard {
 public:
  void acquire(const std::string& hash) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_.contains(hash); });
    busy_.insert(hash);
  }
  void release(const std::string& hash) {
    std::lock_guard lock(mu_);
    busy_.erase(hash);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

// Seven downloads run at once, so the line before a failure line names the
// commit that failed and what it was working on. A hash that is not plain
// text is quoted, so that the line stays one line.
std::string failedAtLine(const std::string& commitHash,
                         const std::string& what) {
  const bool plain = std::all_of(commitHash.begin(), commitHash.end(),
                                 [](char c) { return c > ' ' && c <= '~'; });
  return "Failed at commit " + (plain ? commitHash : quoted(commitHash)) +
         ": " + what;
}

void downloadWorker(HandoffQueue<std::string>& reqChan, CommitGuard& guard,
                    const std::string& baseDir,
                    const std::string& targetPlatform, const Operations& ops) {
  for (;;) {
    std::optional<std::string> commitHash = reqChan.take();
    if (!commitHash) break;
    guard.acquire(*commitHash);
    CommitFailure failure;
    Error err =
        ops.downloadBinary(baseDir, *commitHash, targetPlatform, failure);
    if (err.failed()) {
      if (failure.source.empty())
        failure.source = commitServerDir(baseDir, *commitHash);
      std::string before = failedAtLine(*commitHash, failure.source);
      if (!failure.hint.empty()) before = failure.hint + "\n" + before;
      fatal(kFailed, before, {"Error downloading binary:", err.message()});
    }
    guard.release(*commitHash);
  }
}

// Start-up checks, in order; returns the open release list, or -1 after
// printing why the run cannot start.
int checkInputs(int argc, char** argv, std::string& targetPlatform) {
  const char* platform = ::getenv("TARGETPLATFORM");
  if (platform == nullptr || *platform == '\0') {
    printItems({"TARGETPLATFORM environment variable not set."});
    return -1;
  }
  targetPlatform = platform;
  if (argc < 3) {
    const char* self = argc > 0 ? argv[0] : "vscode-prebake";
    printItems({"Usage:", self, "<baseDir> <filename>"});
    return -1;
  }
  // Only a missing path stops the run; a plain file or a path that cannot be
  // examined passes here and fails later where it is used.
  struct stat st;
  if (::stat(argv[1], &st) != 0 && errno == ENOENT) {
    printItems({"Base directory", argv[1], "does not exist."});
    return -1;
  }
  int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printItems({"Error opening file:", sysCause("open", argv[2], errno)});
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> runPhases(const std::string& baseDir,
                                   const std::string& targetPlatform,
                                   const NextHash& nextHash,
                                   const Operations& ops) {
  HandoffQueue<std::string> reqChan;
  CommitGuard guard;
  std::vector<std::thread> workers;
  for (int i = 0; i < kConcurrency; ++i) {
    // A process limit (RLIMIT_NPROC, a container's pids.max) refuses threads.
    try {
      workers.emplace_back(downloadWorker, std::ref(reqChan), std::ref(guard),
                           std::cref(baseDir), std::cref(targetPlatform),
                           std::cref(ops));
    } catch (const std::system_error& e) {
      fatal(kFailed, {"Error starting downloads:",
                      sysCause("pthread_create", "", e.code())});
    }
  }

  std::vector<std::string> allCommits;
  for (;;) {
    std::optional<std::string> commitHash = nextHash();
    if (!commitHash) break;
    allCommits.push_back(*commitHash);
    (void)reqChan.put(std::move(*commitHash));
  }
  reqChan.close();
  // Every download has ended once every worker has.
  for (std::thread& worker : workers) worker.join();
  if (ops.downloadsDone) ops.downloadsDone(baseDir, allCommits);

  for (const std::string& commitHash : allCommits) {
    Error err = ops.installExtensionFn(baseDir, commitHash);
    if (err.failed()) {
      const std::string serverDir =
          joinPath({commitServerDir(baseDir, commitHash), "server"});
      fatal(kFailed,
            failedAtLine(commitHash, "installing extensions into " + serverDir),
            {"Error installing extension:", err.message()});
    }
  }
  return allCommits;
}

int runDriver(int argc, char** argv, const Operations& ops) {
  const std::optional<int> answered = answerInfoOption(argc, argv);
  if (answered) return *answered;
  const std::optional<int> resolved = runResolveMode(argc, argv);
  if (resolved) return *resolved;
  std::string targetPlatform;
  const int fd = checkInputs(argc, argv, targetPlatform);
  if (fd < 0) return kBadInput;
  const std::string baseDir = argv[1];
  if (ops.prepare) {
    Error err = ops.prepare();
    if (err.failed()) {
      printItems({err.message()});
      return kBadInput;
    }
  }

  ReleaseList list(fd);
  NextHash nextHash = [&list]() -> std::optional<std::string> {
    ReleaseList::Pull pull = list.next();
    if (pull.kind == ReleaseList::Pull::kFailure) fatal(kBadInput, {pull.line});
    if (pull.kind == ReleaseList::Pull::kEnd) return std::nullopt;
    return std::move(pull.hash);
  };
  (void)runPhases(baseDir, targetPlatform, nextHash, ops);
  if (ops.finish) ops.finish();
  ::close(fd);
  return 0;
}

}  // namespace prebake
