#include "install/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "install/child_start.h"
#include "install/relay.h"

namespace prebake {
namespace {

namespace fs = std::filesystem;

// Points our standard output at a SOCK_SEQPACKET socket while it lives. A
// packet socket keeps message boundaries, so every write(2) made to standard
// output comes back as one element of writes().
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
      abort();
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(fds[0], STDOUT_FILENO);
    close(fds[0]);
    readEnd_ = fds[1];
    reader_ = std::thread([this] { drain(); });
  }
  ~StdoutCapture() { finish(); }

  // Restores standard output and returns every write seen, in order.
  const std::vector<std::string>& writes() {
    finish();
    return writes_;
  }
  std::string text() {
    std::string all;
    for (const std::string& w : writes()) all += w;
    return all;
  }

 private:
  void drain() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = recv(readEnd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      writes_.emplace_back(buf.data(), static_cast<size_t>(n));
    }
  }
  void finish() {
    if (!reader_.joinable()) return;
    // Dropping the last reference to the writing end ends the reader.
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    reader_.join();
    close(readEnd_);
  }

  int saved_ = -1;
  int readEnd_ = -1;
  std::thread reader_;
  std::vector<std::string> writes_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "installer-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    serverDir_ = (dir_ / "Stable-abc").string();
    home_ = (dir_ / "home").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes <serverDir>/server/bin/code-server as an sh script running body.
  static void writeServer(const std::string& serverDir, const std::string& body,
                          fs::perms mode = fs::perms(0755)) {
    const fs::path program =
        joinPath({serverDir, "server", "bin", "code-server"});
    fs::create_directories(program.parent_path());
    writeFile(program, "#!/bin/sh\n" + body + "\n");
    fs::permissions(program, mode);
  }

  fs::path dir_;
  std::string serverDir_;
  std::string home_;
};

TEST_F(InstallTest, RelaysOutputAndReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    const char* script;
    const char* output;
    const char* error;  // Empty for success.
  };
  const Case cases[] = {
      {"silent success", "exit 0", "", ""},
      {"stderr only", "echo 'to stderr' >&2", "to stderr\n", ""},
      {"fails after printing", "echo 'before failing'\nexit 1",
       "before failing\n", "error waiting for command: exit status 1"},
      // The child's bytes stay as they are; the line it left open is ended.
      {"last words without newline", "printf 'no newline'\nexit 3",
       "no newline\n", "error waiting for command: exit status 3"},
      // The status a failed exec leaves is the program's own here.
      {"exits 127", "exit 127", "",
       "error waiting for command: exit status 127"},
      {"killed", "echo dying\nkill -KILL $$", "dying\n",
       "error waiting for command: signal: killed"},
      {"terminated", "kill -TERM $$", "",
       "error waiting for command: signal: terminated"},
      {"segfault", "ulimit -c 0\nkill -SEGV $$", "",
       "error waiting for command: signal: segmentation fault"},
      // The tool ignores SIGPIPE for itself; the child must not inherit that.
      {"broken pipe", "kill -PIPE $$\nexit 0", "",
       "error waiting for command: signal: broken pipe"},
  };
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  sigaction(SIGPIPE, &ignore, &previous);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeServer(serverDir_, c.script);
    StdoutCapture capture;
    Error err = installExtension(serverDir_, home_);
    EXPECT_EQ(capture.text(), c.output);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.failed(), *c.error != '\0');
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

std::string startFailure(const std::string& program, const char* cause) {
  return "error starting command: execve " + program + ": " + cause;
}

TEST_F(InstallTest, ReportsAProgramThatCannotStart) {
  const std::string program = serverDir_ + "/server/bin/code-server";
  {
    SCOPED_TRACE("missing");
    StdoutCapture capture;
    Error err = installExtension(serverDir_, home_);
    EXPECT_EQ(err.message(),
              startFailure(program, "No such file or directory"));
    EXPECT_EQ(capture.text(), "");
  }
  {
    SCOPED_TRACE("not executable");
    writeServer(serverDir_, "exit 0", fs::perms(0644));
    StdoutCapture capture;
    Error err = installExtension(serverDir_, home_);
    EXPECT_EQ(err.message(), startFailure(program, "Permission denied"));
    EXPECT_EQ(capture.text(), "");
  }
}

// Unique lines drawn from one alphabet, so that a lost, repeated or moved
// chunk shows, and so that each chunk tells which stream it came from.
std::string payload(int lines, char first, char end) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const std::string word = {static_cast<char>(first + i / 26 % 26),
                              static_cast<char>(first + i % 26)};
    for (int j = 0; j < 15; ++j) text += word;
    text += end;
  }
  return text;
}

TEST_F(InstallTest, InterleavedLargeOutputArrivesIntactInBoundedChunks) {
  const std::string out = payload(300, 'a', '\n');  // 9300 bytes.
  const std::string err = payload(300, 'A', ';');
  std::string script = "cd '" + dir_.string() + "'\nfor i in 0 1 2; do\n";
  script += "  cat out$i; cat err$i >&2\ndone";
  const size_t third = out.size() / 3;
  for (size_t i = 0; i < 3; ++i) {
    writeFile(dir_ / ("out" + std::to_string(i)), out.substr(i * third, third));
    writeFile(dir_ / ("err" + std::to_string(i)), err.substr(i * third, third));
  }
  writeServer(serverDir_, script);
  StdoutCapture capture;
  ASSERT_TRUE(installExtension(serverDir_, home_).ok());
  // stderr's lines end in ';': when its chunk came last, a line break of
  // ours ends the line it left open.
  std::vector<std::string> writes = capture.writes();
  ASSERT_FALSE(writes.empty());
  ASSERT_EQ(writes.back().back(), '\n');
  if (writes.back() == "\n" && !writes[writes.size() - 2].ends_with('\n')) {
    writes.pop_back();
  }
  std::string gotOut;
  std::string gotErr;
  for (const std::string& chunk : writes) {
    ASSERT_LE(chunk.size(), 1024u);
    const bool fromOut = islower(chunk[0]) || chunk[0] == '\n';
    for (char ch : chunk)
      ASSERT_EQ(fromOut, islower(ch) || ch == '\n') << "mixed chunk " << chunk;
    (fromOut ? gotOut : gotErr) += chunk;
  }
  EXPECT_EQ(gotOut, out);
  EXPECT_EQ(gotErr, err);
}

// A child's bytes pass unchanged, but a line of ours never lands inside a
// line the child left open, and neither does the next child's output.
TEST(ChildOutputTest, OurLinesStartOnALineOfTheirOwn) {
  StdoutCapture capture;
  writeChildOutput("abc");
  writeChildOutput("de");
  writeOut("ours\n");
  writeChildOutput("fg\n");
  endChildOutput();
  writeChildOutput("partial");
  endChildOutput();
  endChildOutput();
  writeChildOutput("next\n");
  EXPECT_EQ(capture.text(), "abcde\nours\nfg\npartial\nnext\n");
}

// Restores the working directory on the way out.
class ScopedChdir {
 public:
  explicit ScopedChdir(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedChdir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Parses `ls -l` of /proc/self/fd into descriptor -> link target.
std::map<int, std::string> parseFdListing(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t start = line.rfind(' ', arrow - 1) + 1;
    fds[std::stoi(line.substr(start, arrow - start))] = line.substr(arrow + 4);
  }
  return fds;
}

// Sets an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// The lines of text that begin with prefix.
std::vector<std::string> linesStartingWith(const std::string& text,
                                           const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

TEST_F(InstallTest, ChildGetsArgumentsEnvironmentWorkingDirAndOnlyItsStreams) {
  const fs::path workDir = dir_ / "work";
  fs::create_directory(workDir);
  writeServer(serverDir_,
              "printf '%s\\n' \"$0\" \"$@\" > '" + (dir_ / "args").string() +
                  "'\npwd -P > '" + (dir_ / "cwd").string() + "'\nenv > '" +
                  (dir_ / "env").string() + "'\nexec ls -l /proc/self/fd");
  // A descriptor some other code left open without close-on-exec.
  const int stray = open("/dev/null", O_RDONLY);
  std::map<int, std::string> fds;
  {
    ScopedEnv home("HOME", "/the/callers/home");
    ScopedEnv kept("PREBAKE_KEPT", "a b=c");
    ScopedChdir inWorkDir(workDir);
    StdoutCapture capture;
    ASSERT_TRUE(installExtension(serverDir_, home_).ok());
    fds = parseFdListing(capture.text());
  }
  close(stray);
  const std::string env = readFile(dir_ / "env");
  EXPECT_EQ(linesStartingWith(env, "HOME="),
            std::vector<std::string>{"HOME=" + home_});
  EXPECT_EQ(linesStartingWith(env, "PREBAKE_KEPT="),
            std::vector<std::string>{"PREBAKE_KEPT=a b=c"});
  EXPECT_EQ(readFile(dir_ / "args"),
            serverDir_ +
                "/server/bin/code-server\n--install-extension\n"
                "/var/init_data/quorvelin-vs-code.vsix\n");
  EXPECT_EQ(readFile(dir_ / "cwd"), fs::canonical(workDir).string() + "\n");
  // ls itself holds /proc/<pid>/fd open while it lists it.
  std::erase_if(fds, [](const auto& fd) {
    return fd.first > 2 && fd.second.starts_with("/proc/");
  });
  ASSERT_EQ(fds.size(), 3u) << "inherited descriptors leaked";
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
  EXPECT_TRUE(fds[2].starts_with("pipe:")) << fds[2];
  EXPECT_NE(fds[1], fds[2]);
}

TEST_F(InstallTest, InstallExtensionFnRunsTheCommitsServer) {
  const std::string base = (dir_ / "home").string();
  writeServer(commitServerDir(base, "good"), "echo installed");
  writeServer(commitServerDir(base, "bad"), "echo refused\nexit 1");
  StdoutCapture capture;
  EXPECT_TRUE(installExtensionFn(base, "good").ok());
  EXPECT_EQ(installExtensionFn(base, "bad").message(),
            "error installing extension: error waiting for command: exit "
            "status 1");
  // Each run is announced before the server's own output.
  const std::string installing =
      "Installing /var/init_data/quorvelin-vs-code.vsix into VS Code server "
      "at commit ";
  EXPECT_EQ(capture.text(),
            installing + "good\ninstalled\n" + installing + "bad\nrefused\n");
}

TEST_F(InstallTest, ProcessLeftBehindHoldingThePipesDoesNotStallTheRun) {
  const fs::path pidFile = dir_ / "lingering.pid";
  writeServer(serverDir_, "sleep 60 &\necho $! > '" + pidFile.string() +
                              "'\necho 'parent done'\necho 'to stderr' >&2");
  StdoutCapture capture;
  Error err = installExtension(serverDir_, home_);
  const std::string text = capture.text();
  kill(std::stoi(readFile(pidFile)), SIGKILL);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_NE(text.find("parent done\n"), std::string::npos);
  EXPECT_NE(text.find("to stderr\n"), std::string::npos);
}

// Whether the process is gone: ended, or a zombie that nobody reaps.
bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// A child in a group of its own that outlives its limit is killed with
// everything it started, and reaped; one that ends in time reports as usual.
TEST_F(InstallTest, ChildPastItsLimitIsKilledWithItsGroup) {
  const fs::path pids = dir_ / "pids";
  const struct {
    const char* label;
    std::string script;
    const char* error;
  } cases[] = {
      {"ends in time", "exit 0", ""},
      {"fails in time", "exit 2", "exit status 2"},
      {"never ends",
       "echo $$ >> '" + pids.string() + "'\nsleep 1000 &\necho $! >> '" +
           pids.string() + "'\nwait",
       "still running after 1 s, killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path program = dir_ / "program";
    writeFile(program, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(program, fs::perms(0755));
    ChildCommand command{program.string(), {program.string()}, {}};
    command.ownProcessGroup = true;
    UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    pid_t pid = -1;
    ASSERT_TRUE(startChild(command, devNull.get(), devNull.get(), pid).ok());
    Error err = waitChildWithin(pid, std::chrono::seconds(1));
    EXPECT_EQ(err.message(), c.error);
    // Reaped: no child of ours is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
  std::istringstream listed(readFile(pids));
  int count = 0;
  for (pid_t pid; listed >> pid; ++count) {
    SCOPED_TRACE(pid);
    // A killed process may take a moment to die.
    for (int i = 0; i < 1000 && !processGone(pid); ++i) usleep(10000);
    EXPECT_TRUE(processGone(pid));
  }
  EXPECT_EQ(count, 2);
}

TEST_F(InstallTest, RelayStopsAtAFailingRead) {
  // Reading a directory fails with EISDIR on every attempt; the other
  // stream has ended.
  UniqueFd err(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(err.valid());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd out(fds[0]);
  close(fds[1]);
  StdoutCapture capture;
  ChildRelays relays;
  ASSERT_TRUE(relays.start(out, err).ok());
  relays.finish(std::chrono::seconds(2), std::chrono::seconds(10));
  EXPECT_EQ(
      capture.writes(),
      std::vector<std::string>{"Error reading stderr: read: Is a directory\n"});
}

}  // namespace
}  // namespace prebake
