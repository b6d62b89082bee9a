#include "download/cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace prebake {
namespace {

namespace fs = std::filesystem;

std::string makeTempDir(const fs::path& under) {
  std::string tmpl = (under / "cache-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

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
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (!other_.empty()) fs::remove_all(other_, ec);
  }

  // A directory on another file system than root_, for stores that must
  // copy; "" when the machine has none at hand.
  std::string otherFileSystem() {
    if (deviceOf("/dev/shm") == 0 || deviceOf("/dev/shm") == deviceOf(root_))
      return "";
    other_ = makeTempDir("/dev/shm");
    return other_;
  }

  std::string root_;
  std::string other_;
};

TEST_F(CacheTest, NamesOneFilePerArchitectureAndCommit) {
  EXPECT_EQ(cacheFileName("x64", "abc123"), "server-linux-x64-abc123.tar.gz");
  EXPECT_EQ(cacheFileName("arm64", "abc123"),
            "server-linux-arm64-abc123.tar.gz");

  DownloadCache cache;
  EXPECT_FALSE(cache.enabled());
  EXPECT_EQ(cache.lookup("x64", "abc123"), "");
  ASSERT_TRUE(cache.prepare((root_ + "/c//").c_str()).ok());
  EXPECT_EQ(cache.lookup("x64", "abc123"), "");
  writeFile(root_ + "/c/server-linux-x64-abc123.tar.gz", "seeded");
  EXPECT_EQ(cache.lookup("x64", "abc123"),
            root_ + "/c/server-linux-x64-abc123.tar.gz");
  EXPECT_EQ(cache.lookup("arm64", "abc123"), "");
  EXPECT_EQ(cache.lookup("x64", "abc12"), "");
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
  EXPECT_TRUE(names(nested).empty());  // The probe file is gone.

  const std::string file = root_ + "/plain";
  writeFile(file, "x");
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
    EXPECT_FALSE(cache.enabled());
  }
  EXPECT_EQ(readFile(file), "x");
}

TEST_F(CacheTest, StoreMovesOrCopiesUnderTheFinalName) {
  const std::string dest = root_ + "/cache/server.tar.gz";
  fs::create_directory(root_ + "/cache");
  const std::string here = root_ + "/download.tar.gz";
  writeFile(here, "first");
  ASSERT_TRUE(storeAtomically(here, dest).ok());
  EXPECT_FALSE(fs::exists(here));
  EXPECT_EQ(readFile(dest), "first");

  const std::string elsewhere = otherFileSystem();
  if (elsewhere.empty()) GTEST_SKIP() << "no second file system for a copy";
  const std::string there = elsewhere + "/download.tar.gz";
  writeFile(there, std::string(3 << 20, 'z'));
  ASSERT_EQ(::chmod(there.c_str(), 0640), 0);
  ASSERT_TRUE(storeAtomically(there, dest).ok());
  EXPECT_EQ(readFile(dest), std::string(3 << 20, 'z'));
  EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(0640));
  EXPECT_TRUE(fs::exists(there));  // A copy leaves its source.
  EXPECT_EQ(names(root_ + "/cache"), std::set<std::string>{"server.tar.gz"});
}

// A store that fails leaves dest as it was and no temporary file.
TEST_F(CacheTest, FailedStoreLeavesNothingBehind) {
  const std::string cacheDir = root_ + "/cache";
  fs::create_directories(cacheDir + "/busy.tar.gz/inside");
  const std::string source = root_ + "/download.tar.gz";
  writeFile(source, "data");
  Error err = storeAtomically(source, cacheDir + "/busy.tar.gz");
  EXPECT_EQ(err.message(), "rename " + source + " " + cacheDir +
                               "/busy.tar.gz: Is a directory");
  EXPECT_EQ(names(cacheDir), std::set<std::string>{"busy.tar.gz"});
  EXPECT_EQ(readFile(source), "data");

  // A copy that meets a full disk midway, as a file size limit makes it.
  const std::string elsewhere = otherFileSystem();
  if (elsewhere.empty()) GTEST_SKIP() << "no second file system for a copy";
  const std::string there = elsewhere + "/download.tar.gz";
  writeFile(there, std::string(3 << 20, 'z'));
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  err = storeAtomically(there, cacheDir + "/server.tar.gz");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(
      err.message().starts_with("write " + cacheDir + "/.server.tar.gz.tmp-"))
      << err.message();
  EXPECT_TRUE(err.message().ends_with(": File too large")) << err.message();
  EXPECT_EQ(names(cacheDir), std::set<std::string>{"busy.tar.gz"});
}

}  // namespace
}  // namespace prebake
