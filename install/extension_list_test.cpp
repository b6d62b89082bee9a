#include "install/extension_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace prebake {
namespace {

namespace fs = std::filesystem;

// What items() gives for a list that was never parsed, and again after an unset or empty value.
const std::vector<std::string> kFixed{"/var/init_data/quorvelin-vs-code.vsix"};

class ExtensionListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "extensions-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "a.vsix") << "PK";
    std::ofstream(dir_ / "b") << "PK";
    std::ofstream(dir_ / "B.VSIX") << "PK";
    fs::create_directory(dir_ / "dir.vsix");
    ASSERT_EQ(mkfifo((dir_ / "fifo.vsix").c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

TEST_F(ExtensionListTest, UnsetOrEmptyIsTheFixedPackage) {
  // The cast gives both elements one type, which the braced list needs.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ExtensionList list;
    // Empties the list first, so the fixed package seen below must come from the second parse and
    // not from the initial state.
    ASSERT_TRUE(list.parse("none").ok());
    ASSERT_TRUE(list.parse(value).ok());
    EXPECT_EQ(list.items(), kFixed);
  }
}

TEST_F(ExtensionListTest, TakesPackagesAndIDsInOrder) {
  struct Case {
    std::string value;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {path("a.vsix") + " , ms-python.python,\t" + path("B.VSIX") +
           " ,Pub-1.name-2@1.10.0",
       {path("a.vsix"), "ms-python.python", path("B.VSIX"),
        "Pub-1.name-2@1.10.0"}},
      {"a.b@2.0.0-beta.1+build-7", {"a.b@2.0.0-beta.1+build-7"}},
      {"none", {}},
      {" none ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ExtensionList list;
    Error err = list.parse(c.value.c_str());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(list.items(), c.items);
  }
}

TEST_F(ExtensionListTest, BadValuesFailWithTheirLineAndChangeNothing) {
  const std::string kPackage =
      "VSCODE_PREBAKE_EXTENSIONS names a package that cannot be read: ";
  const std::string kNeither =
      "VSCODE_PREBAKE_EXTENSIONS names neither a package file nor an "
      "extension ID: ";
  const std::string kNone =
      "VSCODE_PREBAKE_EXTENSIONS lists none beside other items; none stands "
      "alone";
  struct Case {
    std::string value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {path("missing.vsix"),
       kPackage + path("missing.vsix") + ": No such file or directory"},
      {"a.b," + path("dir.vsix"),
       kPackage + path("dir.vsix") + ": not a regular file"},
      // A FIFO is not opened, so the check cannot hang on it.
      {path("fifo.vsix"),
       kPackage + path("fifo.vsix") + ": not a regular file"},
      {path("a.vsix/x.Vsix"),
       kPackage + path("a.vsix/x.Vsix") + ": Not a directory"},
      // Without the suffix, a file is no package, as for code-server.
      {path("b"), kNeither + path("b")},
      {"./b", kNeither + "./b"},
      {"a.b\nc.d", kNeither + "\"a.b\\x0ac.d\""},
      {path("gone\r.vsix"), kPackage + "\"" + path("gone\\x0d.vsix") +
                                "\": No such file or directory"},
      {"python", kNeither + "python"},
      {"a.b.c", kNeither + "a.b.c"},
      {"a.", kNeither + "a."},
      {".b", kNeither + ".b"},
      {"-a.b", kNeither + "-a.b"},
      {"a.-b", kNeither + "a.-b"},
      {"a_b.c", kNeither + "a_b.c"},
      {"a.b@1.2", kNeither + "a.b@1.2"},
      {"a.b@latest", kNeither + "a.b@latest"},
      {"a.b@", kNeither + "a.b@"},
      {"a.b@1.2.3-", kNeither + "a.b@1.2.3-"},
      {"a.b@1.2.3@1.2.3", kNeither + "a.b@1.2.3@1.2.3"},
      {"a.b,,c.d", "VSCODE_PREBAKE_EXTENSIONS has an empty item (item 2)"},
      {"a.b, ", "VSCODE_PREBAKE_EXTENSIONS has an empty item (item 2)"},
      {" ", "VSCODE_PREBAKE_EXTENSIONS has an empty item (item 1)"},
      {"none,a.b", kNone},
      {"a.b, none", kNone},
      {"none,none", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ExtensionList list;
    EXPECT_EQ(list.parse(c.value.c_str()).message(), c.line);
    EXPECT_EQ(list.items(), kFixed);
  }
}

TEST_F(ExtensionListTest, UnreadablePackage) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(dir_ / "B.VSIX", fs::perms::none);
  ExtensionList list;
  EXPECT_EQ(list.parse(path("B.VSIX").c_str()).message(),
            "VSCODE_PREBAKE_EXTENSIONS names a package that cannot be read: " +
                path("B.VSIX") + ": Permission denied");
}

}  // namespace
}  // namespace prebake
