/*
 * Checks the list parser on texts built in memory, then the two verification settings by the
 * values they accept and the errors they give. Digests are made from repeated characters, since
 * the parser looks only at their length and digits. Expected errors are compared in full, line
 * number included.
 */
#include "download/digest_list.h"

#include <gtest/gtest.h>

#include <string>

namespace prebake {
namespace {

const std::string kA(64, 'a');
// Upper-case letters in the first half, so that a lookup shows the conversion to lower case.
const std::string kB = std::string(32, 'B') + std::string(32, '0');

TEST(DigestListTest, ReadsSha256sumLines) {
  DigestList list;
  // One text holds a comment, an empty line, both separators, a CRLF ending, a line of blanks, and
  // a last line without a newline. That last line repeats the first entry with the same digest,
  // which is allowed.
  ASSERT_TRUE(list.parse("# pinned\n\n" + kA + "  server.tar.gz\n" + kB +
                         " *cli.tar.gz\r\n   \n" + kA + "  server.tar.gz")
                  .ok());
  ASSERT_NE(list.find("server.tar.gz"), nullptr);
  EXPECT_EQ(*list.find("server.tar.gz"), kA);
  ASSERT_NE(list.find("cli.tar.gz"), nullptr);
  EXPECT_EQ(*list.find("cli.tar.gz"),
            std::string(32, 'b') + std::string(32, '0'));
  EXPECT_EQ(list.find("other.tar.gz"), nullptr);
  // Names match whole, so a leading part of a listed name finds nothing.
  EXPECT_EQ(list.find("server"), nullptr);
}

TEST(DigestListTest, FaultsNameTheLine) {
  const std::string expected = ": expected \"<64 hex digits>  <name>\"";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kA + " name\n", "line 1" + expected},
      {"\n" + kA + "\tname\n", "line 2" + expected},
      {kA + "  \n", "line 1" + expected},
      {kA.substr(1) + "  name\n", "line 1" + expected},
      {kA + "a  name\n", "line 1" + expected},
      {kA + "  name\n" + kB + "  name\n",
       "line 2: name is listed again with another digest"},
      {"garbage\n", "line 1" + expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DigestList list;
    Error err = list.parse(c.text);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(DigestListTest, SettingValues) {
  Verification verify;
  EXPECT_FALSE(verify.enabled());
  for (const char* off : {static_cast<const char*>(nullptr), "", "0"}) {
    ASSERT_TRUE(verify.readVerify(off).ok());
    EXPECT_FALSE(verify.enabled());
  }
  ASSERT_TRUE(verify.readVerify("1").ok());
  EXPECT_TRUE(verify.enabled());
  EXPECT_EQ(verify.readVerify("true").message(),
            "Invalid VSCODE_PREBAKE_VERIFY \"true\": expected 0 or 1");
  // A separate object, because the "1" above would keep enabled() true whatever the pinned list
  // is.
  Verification pinned;
  ASSERT_TRUE(pinned.readPinned("").ok());
  EXPECT_FALSE(pinned.enabled());
  EXPECT_EQ(pinned.readPinned("/nonexistent/SHA256SUMS").message(),
            "Invalid VSCODE_PREBAKE_SHA256SUMS: open /nonexistent/SHA256SUMS: "
            "No such file or directory");
  // A directory can be opened for reading, so "/" gets past the open and is refused by the file
  // type check.
  EXPECT_EQ(pinned.readPinned("/").message(),
            "Invalid VSCODE_PREBAKE_SHA256SUMS: / is not a regular file");
  EXPECT_EQ(digestLine(kA, "n.tar.gz"), kA + "  n.tar.gz\n");
}

}  // namespace
}  // namespace prebake
