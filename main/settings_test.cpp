/*
 * Checks the settings table and the check of variable names through the public functions alone,
 * without reading a setting. Expected texts are built from knownSettings, so a new row seldom
 * needs a change here. The first test guards the form of the rows and of the help made from them,
 * the second the exact failure text for whole environments.
 */
#include "main/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace prebake {
namespace {

// A row added to the table must keep --help readable and its name unique.
TEST(SettingsTest, EveryRowIsWellFormed) {
  std::set<std::string_view> names;
  for (const Setting& setting : knownSettings()) {
    SCOPED_TRACE(std::string(setting.name));
    EXPECT_TRUE(setting.name.starts_with("VSCODE_PREBAKE_"));
    // insert reports false for a name already in the set, which is how a duplicate row shows.
    EXPECT_TRUE(names.insert(setting.name).second);
    EXPECT_NE(setting.read, nullptr);
    EXPECT_TRUE(setting.help.ends_with("\n"));
  }
  std::istringstream help(settingsHelp());
  // Measures the finished help, with names and indentation, since a row's own text does not show
  // its final width.
  for (std::string line; std::getline(help, line);) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

TEST(SettingsTest, UnknownNamesFailWithTheNearestKnownOne) {
  // The set puts the names in the order in which the failure lists them.
  std::set<std::string_view> sorted;
  for (const Setting& setting : knownSettings()) sorted.insert(setting.name);
  std::string far;
  for (const std::string_view name : sorted) {
    far += (far.empty() ? " (known: " : ", ") + std::string(name);
  }
  far += ")";
  ASSERT_TRUE(far.starts_with(" (known: VSCODE_PREBAKE_CACHE, "));
  struct Case {
    std::vector<std::string> env;
    std::string want;  // Empty: no failure.
  };
  // RETRY falls outside the limit because RETRIES is three edits away: Y becomes I, then E and S
  // are inserted.
  const Case cases[] = {
      {{"PATH=/bin", "VSCODE_PREBAKE_RETRIES=1", "PREBAKE_X=1"}, ""},
      // Two neighbours swapped are one edit.
      {{"VSCODE_PREBAKE_VERFIY=1"},
       "Unknown setting VSCODE_PREBAKE_VERFIY (did you mean "
       "VSCODE_PREBAKE_VERIFY?)"},
      // Two edits still name it; three do not.
      {{"VSCODE_PREBAKE_CLIENTXX="},
       "Unknown setting VSCODE_PREBAKE_CLIENTXX (did you mean "
       "VSCODE_PREBAKE_CLIENTS?)"},
      {{"VSCODE_PREBAKE_RETRY=3"},
       "Unknown setting VSCODE_PREBAKE_RETRY" + far},
      {{"VSCODE_PREBAKE_"}, "Unknown setting VSCODE_PREBAKE_" + far},
      // One line each, sorted by name.
      {{"VSCODE_PREBAKE_X=1", "VSCODE_PREBAKE_CACH=/c"},
       "Unknown setting VSCODE_PREBAKE_CACH (did you mean "
       "VSCODE_PREBAKE_CACHE?)\nUnknown setting VSCODE_PREBAKE_X" +
           far},
  };
  for (const Case& c : cases) {
    std::vector<char*> env;
    // A copy, because the cases are const and the array needs pointers to writable characters; it
    // must outlive the call.
    std::vector<std::string> entries = c.env;
    for (std::string& entry : entries) env.push_back(entry.data());
    // The null that ends the array, as in environ; the check's loop stops at it.
    env.push_back(nullptr);
    SCOPED_TRACE(c.env[0]);
    Error err = checkSettingNames(env.data());
    EXPECT_EQ(err.failed() ? err.message() : "", c.want);
  }
}

}  // namespace
}  // namespace prebake
