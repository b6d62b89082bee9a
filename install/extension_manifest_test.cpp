#include "install/extension_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "install/test_packages.h"

namespace prebake {
namespace {

namespace fs = std::filesystem;
using testing::manifestText;
using testing::writeZip;
using testing::ZipMembers;

class ExtensionManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "manifest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Error read(const std::string& path, ExtensionManifest& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return readExtensionManifest(fd.get(), out);
  }
  // A package whose manifest is `text`.
  std::string package(const std::string& text) {
    const std::string path = dir_ / "p.vsix";
    EXPECT_TRUE(testing::writePackage(path, text));
    return path;
  }

  fs::path dir_;
};

TEST_F(ExtensionManifestTest, TakesTheFieldsOfARealPackage) {
  ExtensionManifest m;
  Error err = read(
      package(manifestText("Acme", "tools",
                           R"(, "extensionDependencies": ["acme.base"],)"
                           R"( "extensionPack": ["ms-python.python", "a.b"],)"
                           R"( "contributes": {"commands": [[{"x": []}]]})")),
      m);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(m.id(), "Acme.tools");
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_EQ(m.dependencies, std::vector<std::string>{"acme.base"});
  EXPECT_EQ(m.packMembers,
            (std::vector<std::string>{"ms-python.python", "a.b"}));
  EXPECT_TRUE(m.declaresOthers());
  EXPECT_EQ(foldedID("Acme.Tools-2"), "acme.tools-2");

  ASSERT_TRUE(read(package(manifestText("a", "b")), m).ok());
  EXPECT_FALSE(m.declaresOthers());
}

TEST_F(ExtensionManifestTest, RefusesWhatIsNoExtensionPackage) {
  const std::string kJson = "extension/package.json";
  // Just under and just over the limit, padded inside a string.
  const std::string base = manifestText("a", "b", R"(, "pad": "")");
  const std::string fits = manifestText(
      "a", "b",
      ", \"pad\": \"" + std::string(kManifestLimit - base.size(), 'x') + "\"");
  std::string over = fits;
  over.insert(over.size() - 2, "x");
  auto nested = [](int levels) {
    return manifestText(
        "a", "b",
        ", \"deep\": " + std::string(levels, '[') + std::string(levels, ']'));
  };
  struct Case {
    std::string label;
    ZipMembers members;  // Empty: the file is not a zip at all.
    std::string cause;   // Empty: read.
  };
  const std::vector<Case> cases = {
      {"not a zip", {}, "not a readable zip: "},
      {"no manifest", {{"extension/README.md", "# x"}}, "it holds no " + kJson},
      {"manifest elsewhere",
       {{"package.json", manifestText("a", "b")}},
       "it holds no " + kJson},
      {"1 MiB", {{kJson, fits}}, ""},
      {"over 1 MiB", {{kJson, over}}, kJson + " is larger than 1 MiB"},
      {"64 levels", {{kJson, nested(63)}}, ""},
      {"65 levels",
       {{kJson, nested(64)}},
       kJson + ": nested deeper than 64 levels"},
      {"malformed", {{kJson, "{\"publisher\": "}}, kJson + ": syntax error"},
      {"an array", {{kJson, "[]"}}, kJson + ": holds an array, not an object"},
      {"no publisher",
       {{kJson, R"({"name": "b"})"}},
       kJson + ": has no publisher"},
      {"empty name", {{kJson, manifestText("a", "")}}, kJson + ": has no name"},
      {"publisher a number",
       {{kJson, R"({"publisher": 7, "name": "b"})"}},
       kJson + ": publisher is a number, not a string"},
      {"a dotted name",
       {{kJson, manifestText("a", "b.c")}},
       kJson + ": publisher.name is not an extension ID"},
      {"pack a string",
       {{kJson, manifestText("a", "b", R"(, "extensionPack": "c.d")")}},
       kJson + ": extensionPack is a string, not an array of extension IDs"},
      {"dependency no ID",
       {{kJson,
         manifestText("a", "b", R"(, "extensionDependencies": ["c.d", "e"])")}},
       kJson + ": extensionDependencies item 2 is not an extension ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_ / (c.label + ".vsix");
    if (c.members.empty()) {
      std::ofstream(path) << "PK\x03\x04 but no zip";
    } else {
      ASSERT_TRUE(writeZip(path, c.members));
    }
    ExtensionManifest m;
    Error err = read(path, m);
    if (c.cause.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(m.id(), "a.b");
    } else {
      EXPECT_EQ(err.message().substr(0, c.cause.size()), c.cause)
          << err.message();
      EXPECT_EQ(m.id(), ".");
    }
  }
}

}  // namespace
}  // namespace prebake
