/*
 * Pins down the path functions and the error texts with literal inputs; nothing here touches the
 * file system. The two tables name the failing row through SCOPED_TRACE, because the expectation
 * sits in a shared loop.
 */
#include "common/path.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace prebake {
namespace {

TEST(PathTest, JoinCleansLexically) {
  struct Case {
    std::initializer_list<std::string_view> elements;
    const char* want;
  };
  // Joining does not confine the result: "dest" with "a/../../x" loses first a, then dest, and
  // ends as "x". Whether a path stayed inside is for isWithin to tell.
  const Case cases[] = {
      {{"a", "b"}, "a/b"},
      {{"/home/u", ".vscode-server"}, "/home/u/.vscode-server"},
      {{"a", "", "b"}, "a/b"},
      {{"", "a"}, "a"},
      {{"", ""}, "."},
      {{}, "."},
      {{"."}, "."},
      {{"./a/./b/."}, "a/b"},
      {{"a//b///c"}, "a/b/c"},
      {{"a/b/"}, "a/b"},
      {{"/"}, "/"},
      {{"//"}, "/"},
      {{"a", ".."}, "."},
      {{"a/b", "../c"}, "a/c"},
      {{"a", "../../x"}, "../x"},
      {{".."}, ".."},
      {{"../.."}, "../.."},
      {{"/.."}, "/"},
      {{"/", "../x"}, "/x"},
      {{"/a/../../b"}, "/b"},
      {{"dest", "/a"}, "dest/a"},
      {{"dest", "a/../../x"}, "x"},
      {{"dest", "./"}, "dest"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets make empty elements visible: "a", "", "b" shows as [a][][b].
    for (auto e : c.elements) shown += "[" + std::string(e) + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(joinPath(c.elements), c.want);
  }
}

TEST(PathTest, IsWithin) {
  struct Case {
    const char* dir;
    const char* path;
    bool want;
  };
  // For dir ".." and path "../../x" the prefix matches, but the rest is "../x", which climbs out
  // again, so the answer is false.
  const Case cases[] = {
      {"/d", "/d", true},
      {"/d", "/d/x", true},
      {"/d", "/dx", false},
      {"/d", "/", false},
      {"/d", "/e/x", false},
      {"d", "d/x/y", true},
      {"d", "x", false},
      {".", "x", true},
      {".", "..", false},
      {".", "../x", false},
      {".", "/x", false},
      {"/", "/x", true},
      {"../d", "../d/x", true},
      {"../d", "../x", false},
      {"..", "../x", true},
      {"..", "../../x", false},
      {"../..", "../../../x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + c.path);
    EXPECT_EQ(isWithin(c.dir, c.path), c.want);
  }
}

TEST(PathTest, CommitServerDir) {
  EXPECT_EQ(commitServerDir("/home/u/", "abc123"),
            "/home/u/.vscode-server/cli/servers/Stable-abc123");
  // An empty hash still leaves the "Stable-" element, so the result does not shrink to the servers
  // directory.
  EXPECT_EQ(commitServerDir("home", ""),
            "home/.vscode-server/cli/servers/Stable-");
}

TEST(ErrorTest, WrapPutsContextInFront) {
  EXPECT_TRUE(Error().ok());
  EXPECT_TRUE(Error().wrap("ctx").ok());
  // The innermost context is wrapped first, so the outermost ends up in front.
  Error err = Error::fail("cause").wrap("error doing b").wrap("error doing a");
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(err.message(), "error doing a: error doing b: cause");
  EXPECT_EQ(sysCause("open", "/x", ENOENT),
            "open /x: No such file or directory");
  // An empty path takes its separating space with it.
  EXPECT_EQ(sysCause("pipe", "", EMFILE), "pipe: Too many open files");
}

}  // namespace
}  // namespace prebake
