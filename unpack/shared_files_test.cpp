#include "unpack/shared_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace prebake {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPiece = 64 * 1024;

// A member of several pieces, each with bytes of its own, so that a piece
// copied from the wrong place shows.
std::string memberData(size_t pieces) {
  std::string data;
  for (size_t i = 0; i < pieces * kPiece; ++i) {
    data.push_back(static_cast<char>((i * 7 + i / kPiece) & 0xff));
  }
  return data;
}

class SharedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "shared-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // One server's extraction of top/node: its directory, open below it.
  struct Server {
    std::string dir;
    BeneathDir beneath;
    std::string target;
    std::unique_ptr<SharedMember> member;
  };

  std::unique_ptr<Server> startServer(SharedFiles& files,
                                      const std::string& name, uint64_t size,
                                      mode_t mode = 0644) {
    auto server = std::make_unique<Server>();
    server->dir = root_ + "/" + name;
    fs::create_directories(server->dir + "/top");
    EXPECT_TRUE(
        BeneathDir::open(server->dir, Resolve::kKernel, server->beneath).ok());
    server->target = server->dir + "/top/node";
    Server* s = server.get();
    server->member = std::make_unique<SharedMember>(
        files, s->beneath, "top/node", s->target, size, mode,
        [s](UniqueFd& out) {
          return s->beneath.openFile("top/node", O_WRONLY | O_CREAT | O_TRUNC,
                                     0600, out);
        });
    return server;
  }

  static Error putPiece(Server& server, const std::string& data, size_t i) {
    return server.member->put(static_cast<int64_t>(i * kPiece),
                              data.data() + i * kPiece, kPiece);
  }

  // Runs one server's whole member at once.
  std::unique_ptr<Server> runServer(SharedFiles& files, const std::string& name,
                                    const std::string& data) {
    auto server = startServer(files, name, data.size());
    for (size_t i = 0; i < data.size() / kPiece; ++i) {
      EXPECT_TRUE(putPiece(*server, data, i).ok());
    }
    EXPECT_TRUE(server->member->end(static_cast<int64_t>(data.size())).ok());
    return server;
  }

  static std::string read(const Server& server) {
    std::ifstream in(server.target, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
  }

  static std::string linkedTo(const Server& server) {
    const std::string* dir = server.member->linkedTo();
    return dir != nullptr ? *dir : "";
  }

  static struct stat statOf(const Server& server) {
    struct stat st;
    EXPECT_EQ(::lstat(server.target.c_str(), &st), 0);
    return st;
  }

  std::string root_;
};

TEST_F(SharedFilesTest, LaterServersLinkOnlyWhatHoldsTheirBytes) {
  const std::string data = memberData(4);
  std::string lastByte = data;
  lastByte.back() ^= 1;
  std::string firstByte = data;
  firstByte.front() ^= 1;
  std::string middle = data;
  middle[2 * kPiece + 5] ^= 1;
  // A first piece that differs makes another shared file, which has the
  // key's mode; a later byte that differs makes a file of the member's own.
  const struct {
    const char* name;
    const std::string& bytes;
    bool linked;
    mode_t mode;
  } cases[] = {
      {"same", data, true, 0644},
      {"last-byte", lastByte, false, 0600},
      {"first-byte", firstByte, false, 0644},
      {"middle", middle, false, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedFiles files(16);
    const auto first = runServer(files, std::string(c.name) + "-a", data);
    const auto later = runServer(files, std::string(c.name) + "-b", c.bytes);
    EXPECT_EQ(read(*first), data);
    EXPECT_EQ(read(*later), c.bytes);
    const struct stat a = statOf(*first);
    const struct stat b = statOf(*later);
    EXPECT_EQ(a.st_ino == b.st_ino, c.linked);
    EXPECT_EQ(a.st_mode & 07777, 0644u);
    EXPECT_EQ(b.st_mode & 07777, c.mode);
    EXPECT_EQ(linkedTo(*later), c.linked ? first->dir : "");
  }
}

TEST_F(SharedFilesTest, ServersAtTheSameMemberWriteEachPieceOnce) {
  // Two extractions take turns: each piece is written by whichever gets
  // there first, and compared by the other. In the "differs" row the one
  // behind meets a differing piece that the one ahead wrote.
  const std::string data = memberData(6);
  std::string ahead = data;
  ahead[3 * kPiece] ^= 1;
  for (const bool differs : {false, true}) {
    SCOPED_TRACE(differs ? "differs" : "same");
    SharedFiles files(16);
    const std::string tag = differs ? "d" : "s";
    const std::string& bBytes = differs ? ahead : data;
    auto a = startServer(files, tag + "a", data.size());
    auto b = startServer(files, tag + "b", data.size());
    ASSERT_TRUE(putPiece(*a, data, 0).ok());
    ASSERT_TRUE(putPiece(*a, data, 1).ok());
    ASSERT_TRUE(putPiece(*b, bBytes, 0).ok());
    for (size_t i = 1; i < 6; ++i) {  // b overtakes a and writes ahead.
      ASSERT_TRUE(putPiece(*b, bBytes, i).ok());
    }
    // The end of b, linked while a is still at the member.
    ASSERT_TRUE(b->member->end(static_cast<int64_t>(data.size())).ok());
    EXPECT_TRUE(fs::exists(b->target));
    EXPECT_FALSE(fs::exists(a->target));
    for (size_t i = 2; i < 6; ++i) ASSERT_TRUE(putPiece(*a, data, i).ok());
    ASSERT_TRUE(a->member->end(static_cast<int64_t>(data.size())).ok());
    EXPECT_EQ(read(*a), data);
    EXPECT_EQ(read(*b), bBytes);
    EXPECT_EQ(statOf(*a).st_ino == statOf(*b).st_ino, !differs);
    EXPECT_EQ(linkedTo(*a), differs ? "" : b->dir);
  }
}

TEST_F(SharedFilesTest, AFileLeftAtTheNameKeepsTheMemberItsOwnFile) {
  // A tree merged into (a run without a digest check after a killed one)
  // has a file at the name already: the member is written over it, alone.
  SharedFiles files(16);
  const std::string data = memberData(2);
  const auto first = runServer(files, "a", data);
  fs::create_directories(root_ + "/b/top");
  std::ofstream(root_ + "/b/top/node") << "left";
  const auto later = runServer(files, "b", data);
  EXPECT_EQ(read(*later), data);
  EXPECT_NE(statOf(*first).st_ino, statOf(*later).st_ino);
  EXPECT_EQ(statOf(*first).st_nlink, 1u);
}

TEST_F(SharedFilesTest, AClosedFileIsOpenedAgainByItsFirstName) {
  // No file stays open once no server is at it: a later server opens it
  // again by the name the first one gave it, and only that very file.
  const std::string data = memberData(2);
  enum class Then { kStays, kTopMoved, kRemoved, kReplaced };
  const struct {
    const char* name;
    Then then;
    bool linked;
  } cases[] = {
      {"stays", Then::kStays, true},
      {"top-moved", Then::kTopMoved, true},
      {"removed", Then::kRemoved, false},
      {"replaced", Then::kReplaced, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedFiles files(0);
    const auto first = runServer(files, std::string(c.name) + "-a", data);
    std::string firstPath = first->target;
    if (c.then == Then::kTopMoved) {
      fs::rename(first->dir + "/top", first->dir + "/server");
      files.movedTop(first->dir, "server");
      firstPath = first->dir + "/server/node";
    } else if (c.then == Then::kRemoved) {
      fs::remove(firstPath);
    } else if (c.then == Then::kReplaced) {
      // The same bytes in another mode: a new file may even get the old
      // one's inode number, so the mode and size are checked as well.
      fs::remove(firstPath);
      std::ofstream(firstPath, std::ios::binary) << data;
      ASSERT_EQ(::chmod(firstPath.c_str(), 0600), 0);
    }
    const auto later = runServer(files, std::string(c.name) + "-b", data);
    EXPECT_EQ(read(*later), data);
    struct stat st;
    ASSERT_EQ(::lstat(firstPath.c_str(), &st) == 0, c.then != Then::kRemoved);
    EXPECT_EQ(c.then != Then::kRemoved && st.st_ino == statOf(*later).st_ino,
              c.linked);
    EXPECT_EQ(linkedTo(*later), c.linked ? first->dir : "");
  }
}

}  // namespace
}  // namespace prebake
