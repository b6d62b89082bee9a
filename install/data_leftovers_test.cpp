#include "install/data_leftovers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace prebake {
namespace {

namespace fs = std::filesystem;

class DataLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / "data-leftovers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    data_ = home_ + "/.vscode-server/data";
    fs::create_directories(home_ + "/outside");
    std::ofstream(home_ + "/outside/victim") << "mine";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Runs the installs' stand-in between the two steps; returns the output.
  template <typename Install>
  std::string around(Install install) {
    DataLeftovers leftovers;
    leftovers.noteBefore(home_);
    install();
    testing::internal::CaptureStdout();
    leftovers.removeAdded();
    return testing::internal::GetCapturedStdout();
  }

  std::string removed(const std::string& rel) {
    return "Removed " + data_ + "/" + rel +
           ", left by the extension installs\n";
  }

  std::string home_;
  std::string data_;
};

TEST_F(DataLeftoversTest, RemovesOnlyWhatTheInstallsAddedNeverFollowingALink) {
  // A base image's data: its machine id, one log and one cached package.
  fs::create_directories(data_ + "/logs/20240101T000000");
  fs::create_directories(data_ + "/CachedExtensionVSIXs");
  std::ofstream(data_ + "/machineid") << "base";
  std::ofstream(data_ + "/CachedExtensionVSIXs/base.vsix") << "base";
  const std::string out = around([&] {
    std::ofstream(data_ + "/machineid") << "new";
    fs::create_directories(data_ + "/logs/20250101T000000");
    std::ofstream(data_ + "/logs/20250101T000000/remoteCLI.log") << "log";
    // Links out of the home, where the installs' entries would be.
    fs::create_directory_symlink(home_ + "/outside",
                                 data_ + "/CachedProfilesData");
    fs::create_symlink(home_ + "/outside/victim",
                       data_ + "/CachedExtensionVSIXs/new.vsix");
    fs::create_directories(data_ + "/Machine");
  });
  EXPECT_EQ(out, removed("logs/20250101T000000") +
                     removed("CachedProfilesData") +
                     removed("CachedExtensionVSIXs/new.vsix"));
  EXPECT_TRUE(fs::exists(data_ + "/machineid"));
  EXPECT_TRUE(fs::exists(data_ + "/logs/20240101T000000"));
  EXPECT_TRUE(fs::exists(data_ + "/CachedExtensionVSIXs/base.vsix"));
  EXPECT_TRUE(fs::is_directory(data_ + "/Machine"));
  EXPECT_TRUE(fs::exists(home_ + "/outside/victim"));
}

TEST_F(DataLeftoversTest, DataFolderOfItsOwnGoesButItsEmptyFolders) {
  fs::create_directories(home_ + "/.vscode-server");
  const std::string out = around([&] {
    fs::create_directories(data_ + "/logs/20250101T000000");
    fs::create_directories(data_ + "/User/History");
    std::ofstream(data_ + "/machineid") << "new";
  });
  EXPECT_EQ(out, removed("machineid") + removed("logs"));
  EXPECT_TRUE(fs::is_directory(data_ + "/User/History"));
  EXPECT_FALSE(fs::exists(data_ + "/logs"));
}

TEST_F(DataLeftoversTest, LinkedDataFolderIsLeftAlone) {
  // data/ itself a link: nothing below it is looked at as the installs'.
  fs::create_directories(home_ + "/.vscode-server");
  fs::create_directory_symlink(home_ + "/outside", data_);
  const std::string out =
      around([&] { std::ofstream(home_ + "/outside/machineid") << "x"; });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::exists(home_ + "/outside/machineid"));
}

}  // namespace
}  // namespace prebake
