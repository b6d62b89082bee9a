#include "unpack/creation_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "unpack/extract.h"
#include "unpack/test_archives.h"

namespace prebake {
namespace {

namespace fs = std::filesystem;
using testing::gzipMember;
using testing::TarBuilder;

// dest already holds part of a tree, as a killed run leaves it: top/ with
// top/kept and the empty top/sub/.
class CreationLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dest_ = root_ + "/dest";
    fs::create_directories(dest_ + "/top/sub");
    write("dest/top/kept", "from before");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string write(const std::string& rel, const std::string& bytes) {
    const std::string path = root_ + "/" + rel;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  Error extract(const TarBuilder& tar, CreationLog& log) {
    return extractTarGZ(write("a.tar.gz", gzipMember(tar.finish())), dest_,
                        &log);
  }

  // Everything below dest: "d/" for a directory, "f=data" for a file.
  std::set<std::string> tree() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      const std::string rel = fs::relative(e.path(), dest_).string();
      if (e.is_directory()) {
        out.insert(rel + "/");
        continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream data;
      data << in.rdbuf();
      out.insert(rel + "=" + data.str());
    }
    return out;
  }

  std::string root_;
  std::string dest_;
};

const std::set<std::string> kBefore = {"top/", "top/kept=from before",
                                       "top/sub/"};

// What the extraction made goes, however deep and however it ended; what
// was there stays, with what the extraction wrote into it.
TEST_F(CreationLogTest, UndoRemovesWhatTheExtractionCreated) {
  const struct {
    const char* label;
    TarBuilder members;
    bool fails;
    std::set<std::string> left;
  } cases[] = {
      {"merged into the old tree",
       TarBuilder()
           .dir("top/")
           .file("top/kept", "rewritten")
           .file("top/sub/new", "n")
           .dir("top/a/b/c/")
           .file("top/a/b/c/f", "f")
           .file("top/new", "n"),
       false,
       {"top/", "top/kept=rewritten", "top/sub/"}},
      {"a tree of its own beside",
       TarBuilder().dir("other/x/").file("other/x/f", "f"), false, kBefore},
      {"failed midway",
       TarBuilder().dir("top/d/").file("top/d/f", "f").file("../out", "o"),
       true, kBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write("dest/top/kept", "from before");
    CreationLog log;
    EXPECT_EQ(extract(c.members, log).failed(), c.fails);
    ASSERT_TRUE(log.undo(dest_).ok());
    EXPECT_EQ(tree(), c.left);
    EXPECT_FALSE(fs::exists(root_ + "/out"));
  }
}

// A directory that the extraction made goes with all it holds; a link in it
// is removed itself, and what it points to stays.
TEST_F(CreationLogTest, UndoRemovesLinksWithoutFollowingThem) {
  CreationLog log;
  ASSERT_TRUE(
      extract(TarBuilder().dir("top/made/deeper/").dir("fresh/"), log).ok());
  const std::string outside = write("outside", "keep me");
  fs::create_symlink(outside, dest_ + "/top/made/deeper/link");
  fs::create_symlink(root_, dest_ + "/fresh/dir-link");
  ASSERT_TRUE(log.undo(dest_).ok());
  EXPECT_EQ(tree(), kBefore);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(root_ + "/a.tar.gz"));
}

}  // namespace
}  // namespace prebake
