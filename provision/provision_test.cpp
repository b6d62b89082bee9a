#include "provision/provision.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace prebake {
namespace {

namespace fs = std::filesystem;

const std::string kHost = PREBAKE_UPDATE_HOST;

TEST(ServerURLTest, ArchitectureFromPlatform) {
  const struct {
    const char* platform;
    const char* arch;
  } cases[] = {
      {"linux/amd64", "x64"},       {"linux/arm64", "arm64"},
      {"linux/amd64/v2", "x64"},    {"linux/arm64,linux/amd64", "x64"},
      {"xlinux/arm64/v8", "arm64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(getVSCodeServerBinaryURL("abc123", c.platform),
              "https://" + kHost + "/commit:abc123/server-linux-" + c.arch +
                  "/stable");
  }
}

// The line goes to standard output, which the death test cannot see; the
// child sends it to standard error instead.
TEST(ServerURLDeathTest, UnsupportedPlatformEndsTheProcess) {
  for (const char* platform : {"linux/arm/v7", "LINUX/AMD64", ""}) {
    SCOPED_TRACE(platform);
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);
          (void)getVSCodeServerBinaryURL("abc123", platform);
        },
        ::testing::ExitedWithCode(1),
        "^Unsupported platform: " + std::string(platform) + "\n$");
  }
}

// A hash that could leave the base directory or bend the address is refused
// before anything is created or fetched.
TEST(DownloadBinaryTest, RefusesHashesOutsideTheSafeCharacters) {
  std::string tmpl = (fs::temp_directory_path() / "hash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string base = tmpl + "/home";
  const struct {
    std::string hash;
    const char* shown;
  } cases[] = {
      {"x/../../../../etc", "\"x/../../../../etc\""},
      {"abc?x=1", "\"abc?x=1\""},
      {"abc#frag", "\"abc#frag\""},
      {"a b", "\"a b\""},
      {"ab\ncd", "\"ab\\x0acd\""},
      {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Error err = downloadBinary(base, c.hash, "linux/amd64");
    EXPECT_EQ(err.message(),
              std::string("error checking commit hash ") + c.shown +
                  ": only A-Z, a-z, 0-9, '.', '_', '-' and '~' may appear in "
                  "it");
    EXPECT_FALSE(fs::exists(base));
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace prebake
