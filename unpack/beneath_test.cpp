/*
 * Runs each check twice, with kernel resolution and with the component walk, and expects the same
 * effects and the same error texts from both. Where openat2 is refused, the kernel variant ends up
 * walking as well. A fresh temporary tree is built for each test, and the operations go through
 * dir_. The results are then looked up on disk by absolute path, so that a correct error text
 * alone does not pass when something outside was changed.
 */
#include "unpack/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace prebake {
namespace {

namespace fs = std::filesystem;

// root/outside holds a victim file and directory; root/home is reached
// through the link root/via, as a home on a volume would be. Below
// root/home/dir, links point outside.
class BeneathTest : public ::testing::TestWithParam<Resolve> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "beneath-XXXXXX").string();
    // mkdtemp fills in the name inside tmpl itself, so root_ can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/outside/victim-dir");
    std::ofstream(root_ + "/outside/victim") << "mine";
    // Set explicitly, so that the later comparisons with 0644 do not depend on the umask.
    fs::permissions(root_ + "/outside/victim", fs::perms(0644));
    fs::create_directories(root_ + "/home/dir/real");
    fs::create_directory_symlink(root_ + "/home", root_ + "/via");
    std::ofstream(root_ + "/home/dir/file") << "x";
    fs::create_directory_symlink(root_ + "/outside", root_ + "/home/dir/ldir");
    fs::create_symlink(root_ + "/outside/victim", root_ + "/home/dir/lfile");
    // The target does not exist: a create that followed this link would leave outside/new behind,
    // which the tests look for.
    fs::create_symlink(root_ + "/outside/new", root_ + "/home/dir/dangling");
    // Going through via shows that a link on the way to the directory itself is accepted, unlike
    // the links below it.
    ASSERT_TRUE(BeneathDir::open(root_ + "/via/dir", GetParam(), dir_).ok());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, and links are removed as entries,
    // so their targets are not followed.
    fs::remove_all(root_, ec);
  }

  // Causes join the path given to open() with rel, so "file" is reported under via/dir and not
  // under home/dir, where it really lies.
  std::string shown(const std::string& rel) {
    return root_ + "/via/dir/" + rel;
  }

  std::string root_;
  BeneathDir dir_;
};

TEST_P(BeneathTest, LinksBelowTheDirectoryAreNeverFollowed) {
  const std::string link = ": a symbolic link is in the way";
  UniqueFd fd;
  std::vector<DirEntry> entries;
  struct stat st;
  // The refusal arises at different steps but reads the same. makeDirs("ldir/sub") already fails
  // on reaching the parent ldir, while makeDirs("ldir") reaches "." and gets EEXIST from mkdirat,
  // which makeLast turns into ELOOP on seeing a link. The cause names the full rel in both cases,
  // not the component that stopped it.
  const struct {
    const char* label;
    std::function<Error()> op;
    std::string want;
  } cases[] = {
      {"directory through a link",
       [&] { return dir_.makeDirs("ldir/sub", 0700); },
       "mkdir " + shown("ldir/sub") + link},
      {"directory over a link", [&] { return dir_.makeDirs("ldir", 0700); },
       "mkdir " + shown("ldir") + link},
      {"levels below a link", [&] { return dir_.makeDirs("ldir/a/b/c", 0700); },
       "mkdir " + shown("ldir/a/b/c") + link},
      {"file through a link",
       [&] { return dir_.openFile("ldir/victim", O_WRONLY | O_TRUNC, 0, fd); },
       "open " + shown("ldir/victim") + link},
      {"file over a link",
       [&] { return dir_.openFile("lfile", O_WRONLY | O_TRUNC, 0, fd); },
       "open " + shown("lfile") + link},
      {"new file over a dangling link",
       [&] { return dir_.openFile("dangling", O_WRONLY | O_CREAT, 0600, fd); },
       "open " + shown("dangling") + link},
      {"mode of a link", [&] { return dir_.setMode("lfile", 0755); },
       "chmod " + shown("lfile") + link},
      {"mode through a link", [&] { return dir_.setMode("ldir/victim", 0755); },
       "chmod " + shown("ldir/victim") + link},
      {"listing of a link", [&] { return dir_.listDir("ldir", entries); },
       "open " + shown("ldir") + link},
      {"status through a link", [&] { return dir_.status("ldir/victim", st); },
       "lstat " + shown("ldir/victim") + link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.op().message(), c.want);
  }
  // Two cases above pass O_TRUNC, so a followed link would have left this file empty.
  std::ifstream in(root_ + "/outside/victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  EXPECT_EQ(fs::status(root_ + "/outside/victim").permissions(),
            fs::perms(0644));
  EXPECT_FALSE(fs::exists(root_ + "/outside/new"));
  // sub and a are what makeDirs would have created by going through ldir.
  EXPECT_FALSE(fs::exists(root_ + "/outside/sub"));
  EXPECT_FALSE(fs::exists(root_ + "/outside/a"));
  // The last component may be a link here: status() describes it instead of refusing it.
  ASSERT_TRUE(dir_.status("lfile", st).ok());
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A socket file at path, left behind when its descriptor closes.
void makeSocketAt(const std::string& path) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(s.valid());
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the terminating zero must fit too. copy() writes none; it comes from
  // the zeroed addr.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
}

// Whatever is left in the tree besides directories and files of one name is
// refused before it is opened: a FIFO would block, a device would be opened,
// and a write or a mode change would reach the outside name of a hard link.
TEST_P(BeneathTest, LeftoversThatAreNotFilesOfTheirOwnAreNeverOpened) {
  const std::string here = root_ + "/home/dir/";
  // Both names share one inode, so a write or mode change made through hard would show up at
  // outside/victim below.
  ASSERT_EQ(
      ::link((root_ + "/outside/victim").c_str(), (here + "hard").c_str()), 0);
  ASSERT_EQ(::mkfifo((here + "fifo").c_str(), 0644), 0);
  makeSocketAt(here + "sock");
  // No driver answers major 60 (local use), so an open would fail with
  // ENXIO instead of the refusal.
  const bool device =
      ::mknod((here + "dev").c_str(), S_IFCHR | 0644, ::makedev(60, 0)) == 0;
  const std::string hardLinks = ": the file has other hard links";
  const std::string notFile = ": not a regular file";
  const struct {
    const char* rel;
    std::string want;
  } cases[] = {
      {"hard", hardLinks},
      {"fifo", notFile},
      {"sock", notFile},
      {"dev", notFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // mknod needs a privilege that a test run may lack. Without the node, O_CREAT would simply
    // make a regular file called dev.
    if (std::string(c.rel) == "dev" && !device) continue;
    UniqueFd fd;
    // The first set shows that O_CREAT and O_TRUNC do not get past the look, the second that mere
    // reading is refused too.
    for (const int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDONLY}) {
      EXPECT_EQ(dir_.openFile(c.rel, flags, 0600, fd).message(),
                "open " + shown(c.rel) + c.want);
      EXPECT_FALSE(fd.valid());
    }
    // The mode has to differ from the 0644 of hard, since setMode succeeds early for a regular
    // file that already has the requested mode.
    EXPECT_EQ(dir_.setMode(c.rel, 0755).message(),
              "chmod " + shown(c.rel) + c.want);
  }
  std::ifstream in(root_ + "/outside/victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  EXPECT_EQ(fs::status(root_ + "/outside/victim").permissions(),
            fs::perms(0644));
  EXPECT_EQ(fs::status(here + "fifo").permissions(), fs::perms(0644));

  // A file of one name is emptied only once it has passed.
  UniqueFd fd;
  ASSERT_TRUE(dir_.openFile("file", O_WRONLY | O_TRUNC, 0, fd).ok());
  // The fixture wrote one byte, so a size of 0 proves that O_TRUNC took effect.
  EXPECT_EQ(fs::file_size(here + "file"), 0u);
  // O_NONBLOCK serves the opening only; the caller must get a descriptor that blocks as usual.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

// A mode already in place needs no change, so a file of several names that
// has it is no refusal; one that would change still is, and its other name
// keeps its mode.
TEST_P(BeneathTest, AModeAlreadySetIsNoChangeWhateverTheLinks) {
  const std::string victim = root_ + "/outside/victim";
  ASSERT_EQ(::link(victim.c_str(), (root_ + "/home/dir/hard").c_str()), 0);
  // Changes the shared inode, so hard has 0755 from here on as well.
  fs::permissions(victim, fs::perms(0755));
  EXPECT_TRUE(dir_.setMode("hard", 0755).ok());
  EXPECT_EQ(dir_.setMode("hard", 0700).message(),
            "chmod " + shown("hard") + ": the file has other hard links");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0755));
  // status() sees the link and not its target, so the early success does not apply and the open
  // refuses it.
  EXPECT_EQ(dir_.setMode("lfile", 0644).message(),
            "chmod " + shown("lfile") + ": a symbolic link is in the way");
}

TEST_P(BeneathTest, CreatesOpensAndLists) {
  // Fixed so that the modes can be compared exactly: 022 takes no bit from 0750.
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(dir_.makeDirs("real/a/b/c", 0750).ok());
  ASSERT_TRUE(dir_.makeDirs("real/a/b/c", 0750).ok());
  ASSERT_TRUE(dir_.makeDirs(".", 0750).ok());
  // Levels made on the way get the same mode as the last one.
  EXPECT_EQ(fs::status(root_ + "/home/dir/real/a").permissions(),
            fs::perms(0750));
  EXPECT_EQ(fs::status(root_ + "/home/dir/real/a/b/c").permissions(),
            fs::perms(0750));
  ::umask(oldMask);

  UniqueFd fd;
  ASSERT_TRUE(dir_.openFile("real/a/f", O_WRONLY | O_CREAT, 0600, fd).ok());
  EXPECT_TRUE(fs::is_regular_file(root_ + "/home/dir/real/a/f"));
  // From 0600 to exactly 0755, as fchmod ignores the umask.
  ASSERT_TRUE(dir_.setMode("real/a/f", 0755).ok());
  EXPECT_EQ(fs::status(root_ + "/home/dir/real/a/f").permissions(),
            fs::perms(0755));

  std::vector<DirEntry> entries;
  ASSERT_TRUE(dir_.listDir("real/a", entries).ok());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "b");
  EXPECT_TRUE(entries[0].isDirectory);
  EXPECT_EQ(entries[1].name, "f");
  EXPECT_FALSE(entries[1].isDirectory);
  ASSERT_TRUE(dir_.listDir(".", entries).ok());
  EXPECT_EQ(entries.size(), 5u);  // real, file and the three links.

  // A plain file in the way gives EEXIST as the last component, but ENOTDIR when it is needed as a
  // parent.
  EXPECT_EQ(dir_.makeDirs("file", 0700).message(),
            "mkdir " + shown("file") + ": File exists");
  EXPECT_EQ(dir_.makeDirs("file/sub", 0700).message(),
            "mkdir " + shown("file/sub") + ": Not a directory");
  // Unlike makeDirs, openFile does not create missing parents, even with O_CREAT.
  EXPECT_EQ(dir_.openFile("none/f", O_WRONLY | O_CREAT, 0600, fd).message(),
            "open " + shown("none/f") + ": No such file or directory");
  EXPECT_EQ(dir_.setMode("none", 0755).message(),
            "chmod " + shown("none") + ": No such file or directory");
}

// A new file is made in one call, with its mode narrowed by the umask; what
// is there already is opened only after the look.
TEST_P(BeneathTest, TellsWhetherTheFileWasMadeNew) {
  const mode_t oldMask = ::umask(027);
  UniqueFd fd;
  bool created = false;
  ASSERT_TRUE(
      dir_.openFile("real/f", O_WRONLY | O_CREAT, 0666, fd, &created).ok());
  EXPECT_TRUE(created);
  // 0666 without the bits of 027 leaves 0640.
  EXPECT_EQ(fs::status(root_ + "/home/dir/real/f").permissions(),
            fs::perms(0640));
  // The file exists now, so the 0600 is ignored, and created must go from true back to false.
  ASSERT_TRUE(
      dir_.openFile("real/f", O_WRONLY | O_CREAT, 0600, fd, &created).ok());
  EXPECT_FALSE(created);
  EXPECT_EQ(fs::status(root_ + "/home/dir/real/f").permissions(),
            fs::perms(0640));
  // With O_EXCL an existing file is an error even though it would pass the look.
  EXPECT_EQ(
      dir_.openFile("real/f", O_WRONLY | O_CREAT | O_EXCL, 0600, fd, &created)
          .message(),
      "open " + shown("real/f") + ": File exists");
  EXPECT_FALSE(created);
  EXPECT_EQ(dir_.openFile("dangling", O_WRONLY | O_CREAT, 0600, fd, &created)
                .message(),
            "open " + shown("dangling") + ": a symbolic link is in the way");
  EXPECT_FALSE(fs::exists(root_ + "/outside/new"));
  ::umask(oldMask);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, BeneathTest,
                         ::testing::Values(Resolve::kKernel, Resolve::kWalk),
                         [](const auto& info) {
                           // Becomes the suffix of the test name, so a failure shows which
                           // resolution it came from.
                           return info.param == Resolve::kKernel ? "Kernel"
                                                                 : "Walk";
                         });

}  // namespace
}  // namespace prebake
