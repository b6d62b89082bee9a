#include "main/driver.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/console.h"

namespace prebake {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> hashes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

// A release list of the given hashes that counts how many have been pulled.
struct FakeList {
  explicit FakeList(std::vector<std::string> r = {}) : rows(std::move(r)) {}
  std::vector<std::string> rows;
  std::mutex mu;
  size_t pulled = 0;
  // The returned function points back at this list, so the list must outlive the run. The lock is
  // there because a test may look at pulled while the run is still reading.
  NextHash next() {
    return [this]() -> std::optional<std::string> {
      std::lock_guard lock(mu);
      if (pulled == rows.size()) return std::nullopt;
      return rows[pulled++];
    };
  }
};

// Downloads that block until released and record what ran when.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int maxInFlight = 0;
  int started = 0;
  bool released = false;
  bool overlapped = false;
  std::set<std::string> busy;
  std::vector<std::string> events;
  std::vector<std::string> doneWith;  // What the downloads-done hook got.

  Operations ops() {
    return {
        [this](const std::string&, const std::string& hash, const std::string&,
               CommitFailure&) { return download(hash); },
        [this](const std::string&, const std::string& hash) {
          std::lock_guard lock(mu);
          events.push_back("install " + hash);
          return Error();
        },
        {},
        [this](const std::string&, const std::vector<std::string>& all) {
          std::lock_guard lock(mu);
          events.push_back("downloads done");
          doneWith = all;
        },
        {}};
  }
  // Stays in flight until release(), or for 10 seconds so that a missing release cannot hang the
  // test. The wait gives up the mutex, which lets other workers enter and raise maxInFlight. Once
  // released is set, later downloads pass straight through.
  Error download(const std::string& hash) {
    std::unique_lock lock(mu);
    if (!busy.insert(hash).second) overlapped = true;
    ++started;
    maxInFlight = std::max(maxInFlight, ++inFlight);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return released; });
    --inFlight;
    busy.erase(hash);
    events.push_back("downloaded " + hash);
    return Error();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(DriverTest, SevenWorkersNeverReadAheadInstallInOrderAfterDownloads) {
  FakeList list(hashes(14));
  Recorder rec;
  std::vector<std::string> all;
  // Needs a thread of its own, because runPhases returns only after the downloads that the test
  // releases further down.
  std::thread run(
      [&] { all = runPhases("/base", "linux/amd64", list.next(), rec.ops()); });
  {
    std::unique_lock lock(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(lock, 10s, [&] { return rec.started == 7; }));
  }
  // Seven downloads block; the reader holds the eighth hash and goes no
  // further.
  std::this_thread::sleep_for(100ms);
  {
    // Seven hashes were taken, and put() of the eighth, c7, returns only when a worker takes it. A
    // reader that ran ahead would show a count above 8.
    std::lock_guard lock(list.mu);
    EXPECT_EQ(list.pulled, 8u);
  }
  rec.release();
  run.join();

  EXPECT_EQ(all, hashes(14));
  EXPECT_EQ(rec.maxInFlight, 7);
  std::vector<std::string> installs;
  // Downloads finish in no fixed order, so only the installs are compared as a sequence; 8 is the
  // length of "install " with its space.
  for (const std::string& e : rec.events) {
    if (e.starts_with("install ")) installs.push_back(e.substr(8));
  }
  EXPECT_EQ(installs, hashes(14));
  // Every download ended before the first install, and the hook ran
  // between the two phases.
  auto firstInstall =
      std::find_if(rec.events.begin(), rec.events.end(),
                   [](auto& e) { return e.starts_with("install"); });
  // Events 0 to 13 are the 14 downloads and event 14 is the hook, which puts the first install at
  // index 15.
  EXPECT_EQ(firstInstall - rec.events.begin(), 15);
  EXPECT_EQ(rec.events[14], "downloads done");
  EXPECT_EQ(rec.doneWith, hashes(14));
}

TEST(DriverTest, RepeatedHashDownloadsOneAfterTheOther) {
  FakeList list({"x", "y", "x", "x"});
  Recorder rec;
  // Set before any worker exists, so it needs no lock, and no download waits for a release.
  rec.released = true;
  std::vector<std::string> all =
      runPhases("/base", "linux/amd64", list.next(), rec.ops());
  EXPECT_EQ(all, (std::vector<std::string>{"x", "y", "x", "x"}));
  EXPECT_FALSE(rec.overlapped);
  // A repeated hash is downloaded again, not skipped: four rows give four starts, though only two
  // hashes differ.
  EXPECT_EQ(rec.started, 4);
}

TEST(DriverTest, EmptyListDownloadsAndInstallsNothing) {
  FakeList list;
  Recorder rec;
  EXPECT_TRUE(runPhases("/b", "bogus", list.next(), rec.ops()).empty());
  // The hook runs even when the list yields nothing; closing the queue is what ends the idle
  // workers.
  EXPECT_EQ(rec.events, std::vector<std::string>{"downloads done"});
}

// Runs body in a child process with standard output captured, as the driver
// ends the process itself on failure.
struct Ended {
  int status;
  std::string out;
};
Ended runInChild(const std::function<int()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  ::fflush(stdout);
  // The child also inherits unwritten stdio buffers, hence the flush just before. It leaves
  // through _exit, so it runs neither exit handlers nor the remaining tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::_exit(body());
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Output is drained before waitpid, since a child that fills the pipe would block while the
  // parent waited for it. The read loop sees the end only when no write end is open, so the parent
  // has to close its own first.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child ended by a signal gives -1, which no exit status from 0 to 255 can match.
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, out};
}

// Per-commit work that prints what it does and fails for one named hash; a
// failed download reports source as what it failed on.
Operations printingOps(const std::string& failDownload,
                       const std::string& failInstall,
                       const std::string& source = "") {
  // Captures by copy, because the returned operations may outlive the strings the parameters refer
  // to.
  return {[=](const std::string&, const std::string& hash, const std::string&,
              CommitFailure& failure) {
            if (hash == failDownload) {
              failure.source = source;
              return Error::fail("boom " + hash);
            }
            writeOut("downloaded " + hash + "\n");
            return Error();
          },
          [=](const std::string&, const std::string& hash) {
            if (hash == failInstall) return Error::fail("bad " + hash);
            writeOut("installed " + hash + "\n");
            return Error();
          },
          {},
          {},
          {}};
}

TEST(DriverTest, FailuresEndTheRun) {
  struct Case {
    const char* name;
    std::string failDownload, failInstall, source;
    int status;
    // The line naming the commit, and the failure line, in one write.
    std::string line;
    // Texts that must not appear. A failed download rules out every install, as that phase starts
    // only after all workers are joined; a failed install of c1 rules out c2 and c3, which come
    // later in the list.
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"download",
       "c3",
       "",
       "",
       255,
       "Failed at commit c3: /b/.vscode-server/cli/servers/Stable-c3\n"
       "Error downloading binary: boom c3",
       {"installed"}},
      {"download with its source",
       "c3",
       "",
       "VS Code server binary from https://h/x",
       255,
       "Failed at commit c3: VS Code server binary from https://h/x\n"
       "Error downloading binary: boom c3",
       {"installed"}},
      {"install",
       "",
       "c1",
       "",
       255,
       "Failed at commit c1: installing extensions into "
       "/b/.vscode-server/cli/servers/Stable-c1/server\n"
       "Error installing extension: bad c1",
       {"installed c2", "installed c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ended end = runInChild([&] {
      FakeList list(hashes(10));
      (void)runPhases("/b", "p", list.next(),
                      printingOps(c.failDownload, c.failInstall, c.source));
      return 0;
    });
    EXPECT_EQ(end.status, c.status);
    // Other workers may still print while the failing one ends the process.
    EXPECT_NE(end.out.find(c.line + "\n"), std::string::npos) << end.out;
    for (const auto& a : c.absent)
      EXPECT_EQ(end.out.find(a), std::string::npos);
  }
  // Installs before the failing one did run, in order.
  Ended end = runInChild([&] {
    FakeList list(hashes(4));
    (void)runPhases("/b", "p", list.next(), printingOps("", "c2"));
    return 0;
  });
  // Installs run one at a time on a single thread, so their lines are adjacent and one search
  // checks both the order and that nothing comes between.
  EXPECT_NE(end.out.find("installed c0\ninstalled c1\nFailed at commit c2: "
                         "installing extensions into "
                         "/b/.vscode-server/cli/servers/Stable-c2/server\n"
                         "Error installing"),
            std::string::npos)
      << end.out;
}

TEST(DriverTest, BadRowAfterGoodOnesEndsWithOne) {
  const auto dir = std::filesystem::temp_directory_path() / "driver_test_list";
  std::filesystem::create_directories(dir);
  const std::string listPath = (dir / "list.csv").string();
  // The third row has three fields where the others have two. The temporary stream closes at the
  // end of this statement, so the file is complete before the fork.
  std::ofstream(listPath) << "1.0,a\n1.1,b\n1.2,c,extra\n1.3,d\n";
  Ended end = runInChild([&] {
    ::setenv("TARGETPLATFORM", "linux/amd64", 1);
    std::string self = "vscode-prebake", base = dir.string();
    char* argv[] = {self.data(), base.data(),
                    const_cast<char*>(listPath.c_str()), nullptr};
    return runDriver(3, argv, printingOps("", ""));
  });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(end.status, 1);
  EXPECT_NE(
      end.out.find(
          "Error reading CSV: record on line 3: wrong number of fields\n"),
      std::string::npos)
      << end.out;
  EXPECT_EQ(end.out.find("installed"), std::string::npos);
  EXPECT_EQ(end.out.find(" d\n"), std::string::npos);
}

}  // namespace
}  // namespace prebake
