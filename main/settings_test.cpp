#include "main/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace prebake {
namespace {

// A row added to the table must keep --help readable and its name unique.
TEST(SettingsTest, EveryRowIsWellFormed) {
  std::set<std::string_view> names;
  for (const Setting& setting : knownSettings()) {
    SCOPED_TRACE(std::string(setting.name));
    EXPECT_TRUE(setting.name.starts_with("VSCODE_PREBAKE_"));
    EXPECT_TRUE(names.insert(setting.name).second);
    EXPECT_NE(setting.read, nullptr);
    EXPECT_TRUE(setting.help.ends_with("\n"));
  }
  std::istringstream help(settingsHelp());
  for (std::string line; std::getline(help, line);) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

}  // namespace
}  // namespace prebake
