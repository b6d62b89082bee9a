/*
 * Exercises the archive cache on real directories: file names and lookup, preparing the directory,
 * staging and committing a file, and the digest file beside an archive. Each test works in a fresh
 * root under the system's temporary directory, which is removed afterwards together with any
 * directory made on a second file system. Error texts are compared literally, so a reworded cause
 * must change here too. The parts that need a copy between file systems come last in their tests,
 * because they skip from there on when /dev/shm offers no second one.
 */
#include "download/cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace prebake {
namespace {

namespace fs = std::filesystem;

std::string makeTempDir(const fs::path& under) {
  std::string tmpl = (under / "cache-XXXXXX").string();
  // mkdtemp writes the unique suffix over the X's in the buffer itself, so tmpl must be a mutable
  // copy and holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller goes on.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as "", so a match with non-empty text also proves that the
// file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The iterator leaves out only "." and "..", so a leftover temporary file with a leading dot shows
// up in the set.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// 0 stands for a path that cannot be examined.
dev_t deviceOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir(fs::temp_directory_path());
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a cleanup that fails cannot fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (!other_.empty()) fs::remove_all(other_, ec);
  }

  // A directory on another file system than root_, for stores that must
  // copy; "" when the machine has none at hand.
  std::string otherFileSystem() {
    // The test for 0 is needed by itself: a missing /dev/shm gives 0, which differs from root_'s
    // device and would pass for another file system.
    if (deviceOf("/dev/shm") == 0 || deviceOf("/dev/shm") == deviceOf(root_))
      return "";
    // Kept in other_ for TearDown to remove. Call this once per test: a second call would
    // overwrite the name and leave the first directory behind.
    other_ = makeTempDir("/dev/shm");
    return other_;
  }

  std::string root_;
  std::string other_;
};

TEST_F(CacheTest, NamesOneFilePerArchitectureAndCommit) {
  EXPECT_EQ(cacheFileName("server-linux-x64", "abc123"),
            "server-linux-x64-abc123.tar.gz");
  EXPECT_EQ(cacheFileName("server-linux-arm64", "abc123"),
            "server-linux-arm64-abc123.tar.gz");

  const std::string name = cacheFileName("server-linux-x64", "abc123");
  std::string path;
  UniqueFd fd;
  DownloadCache cache;
  EXPECT_FALSE(cache.enabled());
  // With no cache prepared, lookup succeeds with an empty path, just as it does for a miss.
  ASSERT_TRUE(cache.lookup(name, path, fd).ok());
  EXPECT_EQ(path, "");
  // The doubled trailing slash is deliberate: the path expected below has a single one before the
  // name.
  ASSERT_TRUE(cache.prepare((root_ + "/c//").c_str()).ok());
  ASSERT_TRUE(cache.lookup(name, path, fd).ok());
  EXPECT_EQ(path, "");
  EXPECT_FALSE(fd.valid());
  writeFile(root_ + "/c/" + name, "seeded");
  ASSERT_TRUE(cache.lookup(name, path, fd).ok());
  EXPECT_EQ(path, root_ + "/c/" + name);
  // Eight zeroed bytes for the six of "seeded" leave a terminator for the std::string made from
  // them.
  char got[8] = {};
  EXPECT_EQ(::read(fd.get(), got, sizeof got), 6);
  EXPECT_EQ(std::string(got), "seeded");
  // Another architecture and a commit one character short must both miss, so the whole name has to
  // match. As path still holds the earlier hit, this also shows that a miss clears it.
  for (const char* other :
       {"server-linux-arm64-abc123.tar.gz", "server-linux-x64-abc12.tar.gz"}) {
    ASSERT_TRUE(cache.lookup(other, path, fd).ok());
    EXPECT_EQ(path, "");
  }
}

// Only a regular file is a hit; anything else at the name is never opened
// (a FIFO would block) and fails naming the file.
TEST_F(CacheTest, LookupRefusesWhatIsNotARegularFile) {
  DownloadCache cache;
  ASSERT_TRUE(cache.prepare((root_ + "/c").c_str()).ok());
  const std::string fifo = root_ + "/c/fifo.tar.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(root_ + "/c/dir.tar.gz");
  writeFile(root_ + "/seeded", "x");
  fs::create_symlink(root_ + "/seeded", root_ + "/c/link.tar.gz");
  for (const char* name : {"fifo.tar.gz", "dir.tar.gz"}) {
    SCOPED_TRACE(name);
    std::string path;
    UniqueFd fd;
    const std::string file = root_ + "/c/" + name;
    EXPECT_EQ(cache.lookup(name, path, fd).message(),
              "open " + file + ": not a regular file");
    // Unlike a miss, a refusal leaves path set.
    EXPECT_EQ(path, file);
    EXPECT_FALSE(fd.valid());
  }
  // A link to a file, as a hand-seeded cache may hold, is a hit.
  std::string path;
  UniqueFd fd;
  ASSERT_TRUE(cache.lookup("link.tar.gz", path, fd).ok());
  EXPECT_TRUE(fd.valid());
}

TEST_F(CacheTest, PrepareMakesTheDirectoryOrSaysWhyNot) {
  DownloadCache cache;
  for (const char* off : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_TRUE(cache.prepare(off).ok());
    EXPECT_FALSE(cache.enabled());
  }

  const std::string nested = root_ + "/a/b/cache";
  ASSERT_TRUE(cache.prepare(nested.c_str()).ok());
  EXPECT_TRUE(cache.enabled());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(names(nested).empty());  // Nothing is made in it.

  const std::string file = root_ + "/plain";
  writeFile(file, "x");
  // A plain file blocks the cache in two ways: as the directory itself, and as a parent, where the
  // text names the component whose mkdir failed instead of the full path.
  const struct {
    std::string dir, line;
  } cases[] = {
      {file, "Cache directory " + file + " is not usable: not a directory"},
      {file + "/sub", "Cache directory " + file + "/sub is not usable: mkdir " +
                          file + ": File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(cache.prepare(c.dir.c_str()).message(), c.line);
    // The cache was enabled by the nested directory above, so a failed prepare has to switch it
    // off again.
    EXPECT_FALSE(cache.enabled());
  }
  EXPECT_EQ(readFile(file), "x");
}

// Staged, the file is in the cache directory under a temporary name only;
// committed, under its final name.
TEST_F(CacheTest, StagedFileMovesOrCopiesThenCommitsUnderTheFinalName) {
  const std::string dest = root_ + "/cache/server.tar.gz";
  fs::create_directory(root_ + "/cache");
  const std::string here = root_ + "/download.tar.gz";
  writeFile(here, "first");
  StagedFile staged;
  // Source and cache share a file system here, so staging moves the file and the source name
  // disappears.
  ASSERT_TRUE(StagedFile::stage(here, dest, staged).ok());
  EXPECT_FALSE(fs::exists(here));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(staged.tempPath().starts_with(root_ + "/cache/.server.tar.gz"));
  EXPECT_EQ(readFile(staged.tempPath()), "first");
  ASSERT_TRUE(staged.commit().ok());
  EXPECT_FALSE(staged.staged());
  EXPECT_EQ(readFile(dest), "first");
  EXPECT_EQ(names(root_ + "/cache"), std::set<std::string>{"server.tar.gz"});

  const std::string elsewhere = otherFileSystem();
  if (elsewhere.empty()) GTEST_SKIP() << "no second file system for a copy";
  const std::string there = elsewhere + "/download.tar.gz";
  writeFile(there, std::string(3 << 20, 'z'));
  // Set explicitly, so that the umask plays no part and the check below shows the copy taking over
  // its source's mode.
  ASSERT_EQ(::chmod(there.c_str(), 0640), 0);
  // dest still holds "first", so this commit also has to replace an existing file.
  ASSERT_TRUE(StagedFile::stage(there, dest, staged).ok());
  ASSERT_TRUE(staged.commit().ok());
  EXPECT_EQ(readFile(dest), std::string(3 << 20, 'z'));
  EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(0640));
  EXPECT_TRUE(fs::exists(there));  // A copy leaves its source.
  EXPECT_EQ(names(root_ + "/cache"), std::set<std::string>{"server.tar.gz"});
}

// A staged file that is dropped, or whose commit or copy fails, leaves dest
// as it was and no temporary file.
TEST_F(CacheTest, DigestFileIsStagedAndReadBack) {
  // Any 64 hex digits will do, since the archive itself does not exist in this test and nothing is
  // hashed.
  const std::string hex(64, 'c');
  DownloadCache cache;
  std::string path;
  std::string found;
  StagedFile none;
  ASSERT_TRUE(cache.stageDigest("a.tar.gz", hex, none).ok());
  EXPECT_FALSE(none.staged());  // Without a cache nothing is staged.
  ASSERT_TRUE(cache.prepare(root_.c_str()).ok());
  ASSERT_TRUE(cache.recordedDigest("a.tar.gz", path, found).ok());
  EXPECT_EQ(path, root_ + "/a.tar.gz.sha256");
  EXPECT_EQ(found, "");  // No digest file: nothing recorded.
  {
    // The scope ends staged before the file is read, which shows that its destructor leaves a
    // committed file alone.
    StagedFile staged;
    ASSERT_TRUE(cache.stageDigest("a.tar.gz", hex, staged).ok());
    EXPECT_EQ(names(root_),
              std::set<std::string>{fs::path(staged.tempPath()).filename()});
    ASSERT_TRUE(staged.commit().ok());
  }
  EXPECT_EQ(readFile(path), hex + "  a.tar.gz\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  ASSERT_TRUE(cache.recordedDigest("a.tar.gz", path, found).ok());
  EXPECT_EQ(found, hex);

  // A digest file that does not list its archive fails, naming the file.
  writeFile(path, hex + "  b.tar.gz\n");
  EXPECT_EQ(cache.recordedDigest("a.tar.gz", path, found).message(),
            "no sha256 for a.tar.gz in " + path);
  // Here the text itself is malformed, so the cause is the list's parse fault with its line
  // number, after the path.
  writeFile(path, "junk\n");
  EXPECT_EQ(cache.recordedDigest("a.tar.gz", path, found).message(),
            path + ": line 1: expected \"<64 hex digits>  <name>\"");
}

TEST_F(CacheTest, FailedOrDroppedStoreLeavesNothingBehind) {
  const std::string cacheDir = root_ + "/cache";
  // A directory at the final name makes the commit's rename fail whatever rights the test runs
  // with.
  fs::create_directories(cacheDir + "/busy.tar.gz/inside");
  const std::string source = root_ + "/download.tar.gz";
  writeFile(source, "data");
  {
    StagedFile dropped;
    ASSERT_TRUE(
        StagedFile::stage(source, cacheDir + "/server.tar.gz", dropped).ok());
  }
  EXPECT_EQ(names(cacheDir), std::set<std::string>{"busy.tar.gz"});

  // Staging moved the first source away, so it has to be written again.
  writeFile(source, "data");
  StagedFile staged;
  ASSERT_TRUE(
      StagedFile::stage(source, cacheDir + "/busy.tar.gz", staged).ok());
  const std::string temp = staged.tempPath();
  EXPECT_EQ(staged.commit().message(),
            "rename " + temp + " " + cacheDir + "/busy.tar.gz: Is a directory");
  // staged is still alive here, so the failed commit itself must have removed the temporary file.
  EXPECT_EQ(names(cacheDir), std::set<std::string>{"busy.tar.gz"});

  // A copy that meets a full disk midway, as a file size limit makes it.
  const std::string elsewhere = otherFileSystem();
  if (elsewhere.empty()) GTEST_SKIP() << "no second file system for a copy";
  const std::string there = elsewhere + "/download.tar.gz";
  writeFile(there, std::string(3 << 20, 'z'));
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered, because an unprivileged process could not raise a lowered hard
  // limit again. At 1 MiB against a 3 MiB source, the copy breaks off partway.
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  // Writing past the limit raises SIGXFSZ, which kills the process by default; when it is ignored,
  // the write fails with "File too large" instead.
  void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so the result is only kept here and is checked once the
  // limit and the handler are restored.
  Error err = StagedFile::stage(there, cacheDir + "/server.tar.gz", staged);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(
      err.message().starts_with("write " + cacheDir + "/.server.tar.gz.tmp-"))
      << err.message();
  EXPECT_TRUE(err.message().ends_with(": File too large")) << err.message();
  EXPECT_FALSE(staged.staged());
  EXPECT_EQ(names(cacheDir), std::set<std::string>{"busy.tar.gz"});
}

}  // namespace
}  // namespace prebake
