/*
 * Runs removeLeftovers on a real temporary directory and checks both what it prints and what stays
 * on disk. SetUp fills a commit directory with a server, leftovers, links and a FIFO, next to an
 * outside directory the links lead to. The test then works on that one tree twice, first keeping
 * server, then nothing.
 */
#include "provision/leftovers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace prebake {
namespace {

namespace fs = std::filesystem;

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / "leftovers-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place. If it fails, root_ stays empty, and
    // TearDown, which still runs, removes nothing.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/Stable-c1";
    fs::create_directories(root_ + "/outside/tree");
    std::ofstream(root_ + "/outside/victim") << "mine";
    fs::create_directories(dir_ + "/server/bin");
    std::ofstream(dir_ + "/server/bin/code-server") << "#!/bin/sh\n";
    std::ofstream(dir_ + "/vscode-server.tar.gz") << "partial";
    fs::create_directories(dir_ + "/vscode-server-linux-x64/bin/helpers");
    std::ofstream(dir_ + "/vscode-server-linux-x64/bin/helpers/extra.sh")
        << "x";
    // Links inside the tree and at its top lead out of it.
    fs::create_directory_symlink(root_ + "/outside",
                                 dir_ + "/vscode-server-linux-x64/bin/out");
    fs::create_symlink(root_ + "/outside/victim", dir_ + "/link");
    // The line break in the name must come out quoted, as \x0a, so that it cannot split an output
    // line.
    ASSERT_EQ(::mkfifo((dir_ + "/fifo\n").c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string root_;
  std::string dir_;
};

TEST_F(LeftoversTest, RemovesEachEntryButTheKeptOneNeverFollowingALink) {
  // The order matters: the first pass leaves only server, so the second prints a single line.
  for (const std::string keep : {"server", ""}) {
    SCOPED_TRACE(keep);
    BeneathDir dir;
    ASSERT_TRUE(BeneathDir::open(dir_, Resolve::kKernel, dir).ok());
    testing::internal::CaptureStdout();
    const Error err = removeLeftovers(dir, keep, "c1");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.ok()) << err.message();
    if (keep.empty()) {
      EXPECT_EQ(out, "Removed leftover server at commit c1\n");
      EXPECT_TRUE(fs::is_empty(dir_));
      continue;
    }
    // Expected in byte order of the names: '-' (0x2d) sorts before '.' (0x2e), so the tree
    // precedes the archive.
    EXPECT_EQ(out,
              "Removed leftover \"fifo\\x0a\" at commit c1\n"
              "Removed leftover link at commit c1\n"
              "Removed leftover vscode-server-linux-x64 at commit c1\n"
              "Removed leftover vscode-server.tar.gz at commit c1\n");
    EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "server");
    EXPECT_TRUE(fs::exists(dir_ + "/server/bin/code-server"));
    // A walk that entered bin/out would have deleted tree and victim.
    EXPECT_TRUE(fs::is_directory(root_ + "/outside/tree"));
    std::ifstream in(root_ + "/outside/victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  }
}

}  // namespace
}  // namespace prebake
