/*
 * Checks hard-link deduplication on real files, then the content hasher and the setting parser by
 * themselves. The fixture's put writes a file and notes its size, digest and mode in a
 * ServerDigests, standing in for an extraction. A test fills one ServerDigests per server and
 * passes each to linkServer on one shared index, and the order of those calls decides which copy
 * later ones link to. Results are read back from the disk as inode numbers, link counts, modes and
 * bytes, and from summaryLine.
 */
#include "unpack/dedup_index.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace prebake {
namespace {

namespace fs = std::filesystem;

ContentDigest digestOf(const std::string& data) {
  ContentHasher hasher;
  hasher.add(0, data.data(), data.size());
  return hasher.digest();
}

class DedupIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and holds the real path
    // only after the call.
    std::string tmpl = (fs::temp_directory_path() / "dedup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }

  // Writes server/<rel> in the commit server directory dir with mode, and
  // notes it with digest.
  void put(const std::string& dir, const std::string& rel,
           const std::string& data, mode_t mode, ContentDigest digest,
           ServerDigests& digests) {
    const std::string path = root_ + "/" + dir + "/server/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before linkServer compares them.
    std::ofstream(path, std::ios::binary) << data;
    // Creation narrows the mode by the umask; chmod sets exactly the one that is noted below.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    digests.note("server/" + rel, data.size(), digest, mode);
  }

  struct stat statOf(const std::string& dir, const std::string& rel) {
    struct stat st;
    // lstat does not follow links, so a symbolic link put in the file's place would show its own
    // inode.
    EXPECT_EQ(::lstat((root_ + "/" + dir + "/server/" + rel).c_str(), &st), 0);
    return st;
  }

  std::string read(const std::string& dir, const std::string& rel) {
    std::ifstream in(root_ + "/" + dir + "/server/" + rel, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
  }

  std::string root_;
};

TEST_F(DedupIndexTest, LinksOnlyTheSameBytesWithTheSameMode) {
  const std::string big(8192, 'n');
  std::string other = big;
  // Same length, one byte changed: with the digest forced equal, size, digest and mode all match,
  // and only the byte comparison can tell the files apart.
  other[5000] = 'x';
  const std::string small(100, 's');
  const struct {
    const char* rel;
    std::string first;
    mode_t firstMode;
    std::string second;
    mode_t secondMode;
    bool forceDigest;  // The second's digest is the first's: a collision.
    bool linked;
  } cases[] = {
      {"same", big, 0755, big, 0755, false, true},
      {"other-mode", big + "m", 0755, big + "m", 0600, false, false},
      {"collision", big, 0644, other, 0644, true, false},
      {"small", small, 0644, small, 0644, false, false},
  };
  DedupIndex index;
  ServerDigests a;
  ServerDigests b;
  ServerDigests c;
  for (const auto& row : cases) {
    const ContentDigest first = digestOf(row.first);
    put("A", row.rel, row.first, row.firstMode, first, a);
    put("B", row.rel, row.second, row.secondMode,
        row.forceDigest ? first : digestOf(row.second), b);
  }
  put("C", "same", big, 0755, digestOf(big), c);
  // This content is in no other server, so the link checked for lone-copy can only come from
  // within C.
  put("C", "lone", big + "lone", 0755, digestOf(big + "lone"), c);
  put("C", "lone-copy", big + "lone", 0755, digestOf(big + "lone"), c);
  ASSERT_TRUE(index.linkServer(root_ + "/A", a).ok());
  ASSERT_TRUE(index.linkServer(root_ + "/B", b).ok());
  ASSERT_TRUE(index.linkServer(root_ + "/C", c).ok());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.rel);
    const struct stat sa = statOf("A", row.rel);
    const struct stat sb = statOf("B", row.rel);
    EXPECT_EQ(sa.st_ino == sb.st_ino, row.linked);
    EXPECT_EQ(read("A", row.rel), row.first);
    EXPECT_EQ(read("B", row.rel), row.second);
    EXPECT_EQ(sa.st_mode & 07777, row.firstMode);
    EXPECT_EQ(sb.st_mode & 07777, row.secondMode);
  }
  // The first server's copy is the one every later match links to.
  EXPECT_EQ(statOf("C", "same").st_ino, statOf("A", "same").st_ino);
  // The names in A, B and C.
  EXPECT_EQ(statOf("A", "same").st_nlink, 3u);
  // Copies inside one server are linked as well.
  EXPECT_EQ(statOf("C", "lone-copy").st_ino, statOf("C", "lone").st_ino);
  EXPECT_FALSE(fs::exists(root_ + "/C/server/.same.prebake-link"));
  // The names beyond the first are same in B and in C (8192 bytes each) and one of the lone pair
  // (8196): 24580 bytes, or 24.0 KiB.
  EXPECT_EQ(index.summaryLine(),
            "Linked 3 identical files across 3 servers, saving 24.0 KiB\n");
}

TEST_F(DedupIndexTest, FilesChangedSinceTheirDigestAreKept) {
  const std::string big(8192, 'n');
  DedupIndex index;
  ServerDigests a;
  ServerDigests b;
  put("A", "grown", big, 0644, digestOf(big), a);
  put("A", "replaced", big, 0644, digestOf(big + "r"), a);
  put("B", "grown", big, 0644, digestOf(big), b);
  put("B", "replaced", big + "r", 0644, digestOf(big + "r"), b);
  ASSERT_TRUE(index.linkServer(root_ + "/A", a).ok());
  // One server has nothing to share with: no line.
  EXPECT_EQ(index.summaryLine(), "");
  // A's file grows after it was indexed; B's noted size no longer matches
  // what lies there.
  std::ofstream(root_ + "/A/server/grown", std::ios::app) << "more";
  std::ofstream(root_ + "/B/server/replaced", std::ios::app) << "more";
  ASSERT_TRUE(index.linkServer(root_ + "/B", b).ok());
  // B's copy still has its noted 8192 bytes, but A's now has 8196, so the match by noted size and
  // digest must not become a link.
  EXPECT_EQ(statOf("B", "grown").st_nlink, 1u);
  EXPECT_EQ(statOf("B", "replaced").st_nlink, 1u);
  EXPECT_EQ(read("B", "grown"), big);
  // Two servers went through linkServer, so the line appears even with nothing linked; no file has
  // several names, hence 0 servers.
  EXPECT_EQ(index.summaryLine(),
            "Linked 0 identical files across 0 servers, saving 0 bytes\n");
}

TEST(ContentHasherTest, AGapLeavesNoDigest) {
  const std::string data(10000, 'd');
  ContentHasher whole;
  whole.add(0, data.data(), 6000);
  whole.add(6000, data.data() + 6000, 4000);
  EXPECT_TRUE(whole.covers(10000));
  EXPECT_FALSE(whole.covers(9999));
  // The digest depends on the bytes alone, not on how they were split between calls.
  EXPECT_EQ(whole.digest(), digestOf(data));
  ContentHasher holed;
  holed.add(0, data.data(), 4000);
  holed.add(6000, data.data() + 6000, 4000);
  // Bytes 4000 to 5999 were never added; reaching offset 10000 is not enough. copyDigested notes a
  // digest only when covers holds.
  EXPECT_FALSE(holed.covers(10000));
}

TEST(DedupSettingTest, OneOrZero) {
  const struct {
    const char* value;
    bool on;
    const char* error;
  } cases[] = {
      {nullptr, false, ""},
      {"", false, ""},
      {"0", false, ""},
      {"1", true, ""},
      {"yes", false, "Invalid VSCODE_PREBAKE_DEDUP \"yes\": expected 1 or 0"},
      {" 1", false, "Invalid VSCODE_PREBAKE_DEDUP \" 1\": expected 1 or 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    // Starts as the opposite of the expected value, so a parser that leaves it untouched fails,
    // also on the rows with an error.
    bool on = !c.on;
    EXPECT_EQ(parseDedupSetting(c.value, on).message(), c.error);
    EXPECT_EQ(on, c.on);
  }
}

}  // namespace
}  // namespace prebake
