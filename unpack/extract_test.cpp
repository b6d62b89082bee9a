/*
 * Checks archive extraction end to end: tests build a tar in memory, gzip it, unpack it into a
 * temporary directory and compare the resulting tree, file modes and error text with exact
 * expectations. Most go through extract(), which stores the archive beside the destination, and
 * then read the outcome back with tree() and modeOf(). Tests that need control over read sizes or
 * the noted digests call extractTarGZFrom with their own source. Table-driven tests mostly call
 * TearDown and then SetUp before a case, so root_ and dest_ change from case to case and must be
 * read afresh.
 */
#include "unpack/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/unique_fd.h"
#include "unpack/byte_source.h"
#include "unpack/test_archives.h"

namespace prebake {
namespace {

namespace fs = std::filesystem;
using testing::gzipMember;
using testing::gzipMembers;
using testing::TarBuilder;

// A fresh directory per test: root/dest is the extraction target, and the
// tree of root shows anything that lands outside dest.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so tmpl holds the real path only after the call.
    std::string tmpl = (fs::temp_directory_path() / "extract-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dest_ = root_ + "/dest";
    ASSERT_TRUE(fs::create_directory(dest_));
    // The mask is process-wide state. Fixing it at 022 makes the modes of files the tests create
    // themselves predictable, such as 0644 for a file written through ofstream.
    oldMask_ = ::umask(022);
  }
  // Tests also call this by hand between cases, always followed by SetUp. The framework's own call
  // then cleans up after the last case.
  void TearDown() override {
    ::umask(oldMask_);
    // The error code overload keeps a failed removal from throwing; the result is deliberately not
    // checked.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the path is returned. An existing file of that name is overwritten.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The archive name is the same on each call and is the one tree() leaves out, so a repeated call
  // in one test replaces the archive and does not disturb the comparison.
  Error extract(const std::string& gz) {
    return extractTarGZ(write("a.tar.gz", gz), dest_);
  }

  // Everything below root except the archive: "d/" for a directory,
  // "f=data" for a regular file, "x?" for anything else.
  std::set<std::string> tree() {
    std::set<std::string> out;
    std::error_code ec;
    // The iterator does not descend into symbolic links to directories by default, so what lies
    // behind a link is listed under its own path alone. When increment fails it becomes the end
    // iterator, which ends the loop.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), root_, ec).string();
      // symlink_status looks at the entry itself, so a symbolic link is reported as "x?" and not
      // as the file or directory it points to.
      const fs::file_type type = it->symlink_status(ec).type();
      if (rel == "a.tar.gz") continue;
      if (type == fs::file_type::directory) {
        out.insert(rel + "/");
      } else if (type == fs::file_type::regular) {
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream data;
        data << in.rdbuf();
        out.insert(rel + "=" + data.str());
      } else {
        out.insert(rel + "?");
      }
    }
    return out;
  }

  // Returns the whole st_mode, type bits included, which is why expectations read S_IFREG | 0600.
  // lstat makes a link show up as a link instead of lending its target's mode.
  mode_t modeOf(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::lstat((root_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode;
  }

  std::string root_;
  std::string dest_;
  mode_t oldMask_ = 0;
};

TEST_F(ExtractTest, EveryMemberKindBecomesDirectoryOrRegularFile) {
  const std::string tar = TarBuilder()
                              .dir("top/")
                              .file("top/f", "hello")
                              .add('1', "top/hard", "", "top/f")
                              .add('2', "top/sym", "", "f")
                              .add('3', "top/chr")
                              .add('4', "top/blk")
                              .add('6', "top/fifo")
                              .add('7', "top/contig", "cc")
                              .add('Z', "top/odd", "zz")
                              .add('\0', "top/old", "nul")
                              .finish();
  ASSERT_TRUE(extract(gzipMember(tar)).ok());
  // Links, devices and the FIFO come out as empty regular files. In particular top/hard is empty
  // although its link target top/f holds "hello", so neither link kind is resolved.
  const std::set<std::string> want = {
      "dest/",           "dest/top/",       "dest/top/f=hello",
      "dest/top/hard=",  "dest/top/sym=",   "dest/top/chr=",
      "dest/top/blk=",   "dest/top/fifo=",  "dest/top/contig=cc",
      "dest/top/odd=zz", "dest/top/old=nul"};
  EXPECT_EQ(tree(), want);
  EXPECT_EQ(modeOf("dest/top"), S_IFDIR | 0700);
  for (const char* name : {"f", "hard", "sym", "chr", "fifo", "odd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modeOf(std::string("dest/top/") + name), S_IFREG | 0600);
  }
}

// Only regular files keep an execute bit, for their owner alone; nothing
// else of the stored mode is applied.
TEST_F(ExtractTest, ModesFromTheStoredExecuteBits) {
  // One execute bit of any class is enough: 0601 has it for others alone and still gives 0700,
  // while 0666 gives 0600. 04755 gives 0700, so the set-user-ID bit is dropped. The two replacing
  // cases show that the last member of a name decides the mode, whichever way it changes.
  const struct {
    const char* label;
    TarBuilder members;
    mode_t want;
  } cases[] = {
      {"file 0755", TarBuilder().add('0', "f", "x", "", 0755), S_IFREG | 0700},
      {"file 0744, owner only", TarBuilder().add('0', "f", "x", "", 0744),
       S_IFREG | 0700},
      {"file 0601, other only", TarBuilder().add('0', "f", "x", "", 0601),
       S_IFREG | 0700},
      {"file 0666", TarBuilder().add('0', "f", "x", "", 0666), S_IFREG | 0600},
      {"set-user-ID 04755", TarBuilder().add('0', "f", "x", "", 04755),
       S_IFREG | 0700},
      {"old-style NUL type 0755", TarBuilder().add('\0', "f", "x", "", 0755),
       S_IFREG | 0700},
      {"contiguous file 0755", TarBuilder().add('7', "f", "x", "", 0755),
       S_IFREG | 0700},
      {"pax-named file 0755", TarBuilder().paxLong('0', "f", "x", 0755),
       S_IFREG | 0700},
      {"unknown type 0755", TarBuilder().add('Z', "f", "x", "", 0755),
       S_IFREG | 0600},
      {"GNU long-named file 0755", TarBuilder().gnuLong('0', "f", "x", 0755),
       S_IFREG | 0700},
      {"symbolic link 0777", TarBuilder().add('2', "f", "", "t", 0777),
       S_IFREG | 0600},
      {"hard link 0755",
       TarBuilder().add('0', "t", "x", "", 0644).add('1', "f", "", "t", 0755),
       S_IFREG | 0600},
      {"FIFO 0755", TarBuilder().add('6', "f", "", "", 0755), S_IFREG | 0600},
      {"directory 0755", TarBuilder().add('5', "f", "", "", 0755),
       S_IFDIR | 0700},
      {"directory 0000", TarBuilder().add('5', "f", "", "", 0), S_IFDIR | 0700},
      {"0644 replacing 0755",
       TarBuilder().add('0', "f", "old", "", 0755).add('0', "f", "x", "", 0644),
       S_IFREG | 0600},
      {"0755 replacing 0644",
       TarBuilder().add('0', "f", "old", "", 0644).add('0', "f", "x", "", 0755),
       S_IFREG | 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share the name f, which is a file in some and a directory in others, so each needs
    // an empty destination.
    TearDown();
    SetUp();
    Error err = extract(gzipMember(c.members.finish()));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(modeOf("dest/f"), c.want);
  }
}

// GNU tar's sparse members (type S) are regular files. A map of more than
// four pieces spills into extension blocks after the header, which must not
// be taken for the header when its type is read.
TEST_F(ExtractTest, GNUSparseMembersKeepTheirExecuteBit) {
  const struct {
    const char* label;
    int pieces;
    mode_t stored;
    mode_t want;
  } cases[] = {
      {"two pieces 0755", 2, 0755, S_IFREG | 0700},
      {"two pieces 0644", 2, 0644, S_IFREG | 0600},
      {"forty pieces (extension blocks) 0755", 40, 0755, S_IFREG | 0700},
      {"forty pieces (extension blocks) 0644", 40, 0644, S_IFREG | 0600},
  };
  // Each piece is 4 bytes at the start of a 64 KiB stride, and the rest of the stride is never
  // written, which leaves a hole for tar to find. Forty pieces give a file of 2.5 MiB with 160
  // bytes of real data.
  constexpr off_t kStride = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    const std::string src = root_ + "/src";
    ASSERT_TRUE(fs::create_directory(src));
    // The expected content spells the holes out as zero bytes, so the final comparison also proves
    // that extraction puts every piece back at its offset.
    std::string data(static_cast<size_t>(c.pieces) * kStride, '\0');
    for (int i = 0; i < c.pieces; ++i) data.replace(i * kStride, 4, "data");
    {
      // The inner scope closes the stream, so the file is fully written before tar reads it.
      std::ofstream out(src + "/f", std::ios::binary);
      for (int i = 0; i < c.pieces; ++i) {
        out.seekp(i * kStride);
        out << "data";
      }
      // Without this last byte the file would end right after the final "data" and be shorter than
      // the expected string.
      out.seekp(data.size() - 1);
      out.put('\0');
    }
    // The mode is set explicitly because a file created through ofstream has no execute bit and is
    // subject to the mask.
    ASSERT_EQ(::chmod((src + "/f").c_str(), c.stored), 0);
    const std::string made = root_ + "/sparse.tar.gz";
    // Needs a GNU tar on the path of the machine running the test. With -C the member is stored as
    // plain "f", the name checked below.
    const std::string command =
        "tar --sparse --format=gnu -C " + src + " -czf " + made + " f";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(made, std::ios::binary);
    std::stringstream gz;
    gz << in.rdbuf();
    ASSERT_TRUE(fs::remove_all(src));
    ASSERT_TRUE(fs::remove(made));
    Error err = extract(gz.str());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(modeOf("dest/f"), c.want);
    EXPECT_EQ(tree().count("dest/f=" + data), 1u);
  }
}

// Delivers the bytes of a string at most `piece` at a time, as a growing
// file arriving in small writes does.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string bytes, size_t piece)
      : bytes_(std::move(bytes)), piece_(piece) {}
  // Once the string is used up, n is 0 with no error, which is how this source signals its end. It
  // has no failing case.
  Error read(char* buf, size_t size, size_t& n) override {
    // pos_ grows by exactly n and n is capped by what is left, so pos_ cannot pass the end and the
    // subtraction cannot wrap.
    n = std::min({size, piece_, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return Error();
  }

 private:
  std::string bytes_;
  size_t piece_;
  size_t pos_ = 0;
};

// The type flag of a member is read from its whole header even when the
// header arrived in two reads of the decompressed stream, or in hundreds.
TEST_F(ExtractTest, TypeOfAHeaderSplitAcrossReads) {
  const std::string tar = TarBuilder()
                              .add('0', "a", std::string(1000, 'a'), "", 0644)
                              .add('Z', "z", "zz", "", 0755)
                              .add('0', "f", "ff", "", 0755)
                              .finish();
  // The two members carry the same stored mode 0755 and differ in type alone. A type flag taken
  // from the wrong bytes would therefore show as an execute bit on z or the lack of one on f.
  auto check = [&] {
    EXPECT_EQ(modeOf("dest/z"), S_IFREG | 0600);
    EXPECT_EQ(modeOf("dest/f"), S_IFREG | 0700);
  };
  // Member a takes a 512-byte header plus its 1000 bytes padded to 1024, so the next header fills
  // bytes 1536 to 2047.
  const size_t header = 512 + 1024;  // The 'Z' member's header.
  // The cut moves through 17 positions, both ends of the header included. The type flag is byte
  // 156 of a header, here 1692, so it falls in the second part for cuts up to 1664 and in the
  // first from 1696 on.
  for (size_t cut = header; cut <= header + 512; cut += 32) {
    SCOPED_TRACE(cut);
    TearDown();
    SetUp();
    const std::string gz =
        gzipMember(tar.substr(0, cut)) + gzipMember(tar.substr(cut));
    ASSERT_TRUE(extract(gz).ok());
    check();
  }
  // Stored deflate blocks inflate to as many bytes as arrive, so the tar
  // reader gets blocks of 1 or 511 bytes.
  for (size_t piece : {1, 511}) {
    SCOPED_TRACE("reads of " + std::to_string(piece));
    TearDown();
    SetUp();
    // A size of 511 is one less than a tar block, so the borders between reads drift through the
    // headers instead of lining up with them.
    PieceSource source(gzipMember(tar), piece);
    Error err = extractTarGZFrom(source, dest_);
    ASSERT_TRUE(err.ok()) << err.message();
    check();
  }
}

// Links left in the destination before the run are never followed: the
// member that meets one fails, and nothing outside changes.
TEST_F(ExtractTest, PlantedLinksAreNotFollowed) {
  // The {d} in wantError is replaced by the destination path inside the loop, because each SetUp
  // makes a new one.
  const struct {
    const char* label;
    const char* link;    // Below dest.
    const char* target;  // Below root.
    std::string tar;
    std::string wantError;
  } cases[] = {
      {"top directory", "top", "outside",
       TarBuilder().dir("top/").file("top/f", "x").finish(),
       "error creating directory {d}/top: mkdir {d}/top: "},
      {"inner directory", "top/bin", "outside",
       TarBuilder().dir("top/").dir("top/bin/").finish(),
       "error creating directory {d}/top/bin: mkdir {d}/top/bin: "},
      {"directory on the way to a file", "top/bin", "outside",
       TarBuilder().dir("top/").file("top/bin/x", "x").finish(),
       "error creating file {d}/top/bin/x: open {d}/top/bin/x: "},
      {"directory on the way to a directory", "top/bin", "outside",
       TarBuilder().dir("top/").dir("top/bin/sub/").finish(),
       "error creating directory {d}/top/bin/sub: mkdir {d}/top/bin/sub: "},
      {"file", "top/product.json", "outside/victim.json",
       TarBuilder().dir("top/").file("top/product.json", "new").finish(),
       "error creating file {d}/top/product.json: open {d}/top/product.json: "},
      {"link to a missing file", "top/new", "outside/new",
       TarBuilder().dir("top/").file("top/new", "new").finish(),
       "error creating file {d}/top/new: open {d}/top/new: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    ASSERT_TRUE(fs::create_directories(root_ + "/outside"));
    write("outside/victim.json", "mine");
    // The parents of the planted link are real directories made beforehand, so the link is the one
    // obstacle and an earlier member such as top/ must accept a directory that already exists.
    fs::create_directories(fs::path(dest_ + "/" + c.link).parent_path());
    // On POSIX this makes an ordinary symbolic link, so it also serves the cases whose target is a
    // file or does not exist.
    fs::create_directory_symlink(root_ + "/" + c.target, dest_ + "/" + c.link);
    const std::set<std::string> before = tree();
    std::string want = c.wantError + "a symbolic link is in the way";
    // The search starts over after each replacement, since every expected message names the
    // destination twice.
    for (size_t at; (at = want.find("{d}")) != std::string::npos;) {
      want.replace(at, 3, dest_);
    }
    EXPECT_EQ(extract(gzipMember(c.tar)).message(), want);
    // The snapshot contains file contents as well as names, so data written through the link to
    // victim.json would show here, as would a new file under outside.
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(modeOf("outside/victim.json"), S_IFREG | 0644);
  }
}

// A hard link left in the tree would carry the data to its other name, and
// a FIFO would stall the run: neither is written.
TEST_F(ExtractTest, PlantedHardLinkOrFIFOIsNotWritten) {
  const std::string tar =
      TarBuilder().dir("top/").file("top/product.json", "new").finish();
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "hard link");
    TearDown();
    SetUp();
    const std::string file = dest_ + "/top/product.json";
    ASSERT_TRUE(fs::create_directories(dest_ + "/top"));
    write("victim.json", "mine");
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      // A second name raises the link count of victim.json to 2, and both names share the same
      // data. Writing to product.json in place would change victim.json.
      fs::create_hard_link(root_ + "/victim.json", file);
    }
    // These are the texts noFollowCause gives for kNotRegularFile and kOtherHardLinks.
    const std::string cause =
        fifo ? "not a regular file" : "the file has other hard links";
    EXPECT_EQ(extract(gzipMember(tar)).message(),
              "error creating file " + file + ": open " + file + ": " + cause);
    EXPECT_EQ(tree().count("victim.json=mine"), 1u);
  }
}

// A member deeper than a path may be is refused before anything is made for
// it; one just within the limit is made level by level.
TEST_F(ExtractTest, DeepMembers) {
  std::string deep;
  // The name is 60000 bytes long, far over the limit. The message quotes its first 100 bytes and
  // then "...".
  for (int i = 0; i < 30000; ++i) deep += "a/";
  Error err = extract(gzipMember(TarBuilder().paxLong('5', deep, "").finish()));
  EXPECT_EQ(err.message(), "error checking member \"" + deep.substr(0, 100) +
                               "\"...: its path is longer than 4095 bytes");
  EXPECT_EQ(tree(), std::set<std::string>{"dest/"});

  // With the slash between them, dest_ and this name make a path of 4001 bytes. For a dest_ of 24
  // bytes the name has 3976, which is 1988 levels. For an odd remainder it ends in "a" without a
  // slash, and the file below becomes "af" one level up, which still works.
  const std::string within = deep.substr(0, 4000 - dest_.size());
  err = extract(gzipMember(TarBuilder()
                               .paxLong('5', within, "")
                               .paxLong('0', within + "f", "x")
                               .finish()));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(modeOf("dest/" + within + "f"), S_IFREG | 0600);
  // A 200-byte addition brings the path to 4201 bytes, over 4095. The last component alone stays
  // below the usual limit of 255, so the total length is what gets it refused.
  err = extract(gzipMember(
      TarBuilder().paxLong('0', within + std::string(200, 'b'), "x").finish()));
  EXPECT_EQ(err.message().find("error checking member \"a/a/"), 0u)
      << err.message();
}

// The tree in want is checked after failures too. It records that members written before the
// failing one stay in place and later ones are not made.
struct NameCase {
  const char* label;
  std::string tar;
  const char* wantError;  // Start of the error, or "" for success.
  std::set<std::string> want;
};

TEST_F(ExtractTest, MemberNamesAndOrder) {
  const std::string longDir(120, 'd');
  // The last component has 110 bytes and the directory 120, so neither fits the 100-byte name
  // field of a tar header and the long-name extensions have to carry them.
  const std::string longName = longDir + "/" + std::string(110, 'n');
  const NameCase cases[] = {
      {"dot names are dest itself",
       TarBuilder().dir(".").dir("./").dir("./a/").finish(),
       "",
       {"dest/", "dest/a/"}},
      {"leading slash lands inside",
       TarBuilder().file("/a", "x").dir("//b/").finish(),
       "",
       {"dest/", "dest/a=x", "dest/b/"}},
      {"missing parents of a directory",
       TarBuilder().dir("p/q/r/").finish(),
       "",
       {"dest/", "dest/p/", "dest/p/q/", "dest/p/q/r/"}},
      {"dot-dot escape",
       TarBuilder().file("../x", "x").finish(),
       "error checking member \"../x\"",
       {"dest/"}},
      {"inner dot-dot escape",
       TarBuilder().dir("a/../../x/").finish(),
       "error checking member \"a/../../x/\"",
       {"dest/"}},
      {"file before its directory",
       TarBuilder().file("d/f", "x").dir("d/").finish(),
       "error creating file ",
       {"dest/"}},
      {"second member of a name replaces the first",
       TarBuilder().file("f", "longer data").file("f", "ab").finish(),
       "",
       {"dest/", "dest/f=ab"}},
      {"directory over a file",
       TarBuilder().file("f", "x").dir("f/").finish(),
       "error creating directory ",
       {"dest/", "dest/f=x"}},
      {"pax global header makes no file",
       TarBuilder().paxGlobal("comment", "abc").dir("top/").finish(),
       "",
       {"dest/", "dest/top/"}},
      {"GNU long names",
       TarBuilder()
           .gnuLong('5', longDir + "/", "")
           .gnuLong('0', longName, "g")
           .finish(),
       "",
       {"dest/", "dest/" + longDir + "/", "dest/" + longName + "=g"}},
      {"pax long names",
       TarBuilder()
           .paxLong('5', longDir, "")
           .paxLong('0', longName, "p")
           .finish(),
       "",
       {"dest/", "dest/" + longDir + "/", "dest/" + longName + "=p"}},
      {"pax name in UTF-8 kept byte for byte",
       TarBuilder().paxLong('0', "caf\xc3\xa9-\xe4\xb8\xad", "u").finish(),
       "",
       {"dest/", "dest/caf\xc3\xa9-\xe4\xb8\xad=u"}},
      {"damaged second header",
       [] {
         std::string tar = TarBuilder().file("a", "x").file("b", "y").finish();
         // File a takes a 512-byte header and one data byte padded to 512, so the second header
         // starts at 1024. Its checksum field lies at offset 148.
         tar[1024 + 148] ^= 0x01;  // The second header's checksum.
         return tar;
       }(),
       "error reading tar header: Damaged tar archive",
       {"dest/", "dest/a=x"}},
      {"pax path outside",
       TarBuilder().paxLong('0', "../" + longName, "p").finish(),
       "error checking member \"../",
       {"dest/"}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    Error err = extract(gzipMember(c.tar));
    if (*c.wantError == '\0') {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      // Only the start is compared, because several messages go on with the destination path or a
      // system error text.
      EXPECT_TRUE(err.message().starts_with(c.wantError)) << err.message();
    }
    EXPECT_EQ(tree(), c.want);
  }
}

TEST_F(ExtractTest, FileBeforeItsDirectoryNamesTargetAndCause) {
  // A directory member gets its missing parents made, but a file member does not, so d/f fails
  // with the system's own cause for a missing path.
  Error err = extract(gzipMember(TarBuilder().file("d/f", "x").finish()));
  EXPECT_EQ(err.message(), "error creating file " + dest_ + "/d/f: open " +
                               dest_ + "/d/f: No such file or directory");
}

// Data larger than every internal buffer, over many gzip members, arrives
// whole and in order.
TEST_F(ExtractTest, LargeMembersAcrossManyGzipMembers) {
  // The fixed seed gives the same bytes on every run, and random data hardly compresses, so the
  // gzip stream is about as large as the tar. The extra 123 bytes leave the last tar block partly
  // filled with padding.
  std::mt19937 rng(7);
  std::string big(3 * 1024 * 1024 + 123, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  const std::string tar =
      TarBuilder().dir("top/").file("top/big", big).file("top/s", "s").finish();
  for (size_t parts : {1, 2, 37}) {
    SCOPED_TRACE(parts);
    // The rounds share one destination, so the second and third also write over files that already
    // exist.
    ASSERT_TRUE(extract(gzipMembers(tar, parts)).ok());
    const std::set<std::string> want = {"dest/", "dest/top/",
                                        "dest/top/big=" + big, "dest/top/s=s"};
    EXPECT_EQ(tree(), want);
  }
}

// Files large enough to be linked are hashed as they are written, each by
// its last member of that name; smaller ones are not noted.
// What digests noted, by each path as it is now.
template <typename T>
std::map<std::string, T> byPath(
    const ServerDigests& digests,
    const std::unordered_map<const std::string*, T>& noted) {
  // The noted map is keyed by string pointers, which a test cannot look up by name. digests.path
  // turns each into its present text, and the result owns its keys.
  std::map<std::string, T> paths;
  for (const auto& [rel, value] : noted) paths.emplace(digests.path(rel), value);
  return paths;
}

TEST_F(ExtractTest, DigestsOfTheFilesWritten) {
  const std::string big(70000, 'b');
  const std::string other(5000, 'o');
  // top/small stays unnoted at 4095 bytes while top/other is noted at 5000. top/again is first
  // large and then replaced by 9 bytes, so its earlier digest must be dropped. That leaves two
  // entries.
  const std::string tar = TarBuilder()
                              .dir("top/")
                              .file("top/big", big)
                              .file("top/small", std::string(4095, 's'))
                              .file("top/again", big)
                              .file("top/again", "short now")
                              .file("top/other", other)
                              .finish();
  ServerDigests digests;
  const std::string gz = write("a.tar.gz", gzipMember(tar));
  // The descriptor is owned here and declared before the source, so it stays open for as long as
  // the source reads from it.
  UniqueFd in(::open(gz.c_str(), O_RDONLY | O_CLOEXEC));
  FdSource source(in.get());
  ASSERT_TRUE(extractTarGZFrom(source, dest_, nullptr, &digests).ok());
  ContentHasher hashBig;
  hashBig.add(0, big.data(), big.size());
  ContentHasher hashOther;
  hashOther.add(0, other.data(), other.size());
  const auto files = byPath(digests, digests.files());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("top/big").size, big.size());
  EXPECT_EQ(files.at("top/big").digest, hashBig.digest());
  EXPECT_EQ(files.at("top/other").digest, hashOther.digest());
  digests.renameTop("server");
  // The earlier map holds names copied before the rename, so it has to be built again to see the
  // new ones.
  const auto renamed = byPath(digests, digests.files());
  EXPECT_EQ(renamed.count("server/big"), 1u);
  EXPECT_EQ(renamed.count("server/other"), 1u);
}

// With the run's index, a member a second server unpacks alike becomes a
// name of the first one's file; a later member of that name gets a file of
// its own, and the first server's file keeps its bytes.
TEST_F(ExtractTest, ServersOfOneIndexShareIdenticalMembers) {
  const std::string big(70000, 'b');
  // The two contents have the same size and differ in the last byte alone, so neither the size nor
  // a long common start tells them apart.
  std::string later = big;
  later.back() = 'l';
  // Declared before both ServerDigests, which are given its address, so it outlives them.
  DedupIndex index;
  const auto unpack = [&](const std::string& name, const std::string& tar,
                          ServerDigests& digests) {
    const std::string gz = write(name + ".tar.gz", gzipMember(tar));
    UniqueFd in(::open(gz.c_str(), O_RDONLY | O_CLOEXEC));
    FdSource source(in.get());
    fs::create_directories(root_ + "/" + name);
    return extractTarGZFrom(source, root_ + "/" + name, nullptr, &digests);
  };
  ServerDigests first(&index);
  ASSERT_TRUE(unpack("a",
                     TarBuilder()
                         .dir("top/")
                         .file("top/big", big)
                         .file("top/kept", big)
                         .finish(),
                     first)
                  .ok());
  ServerDigests second(&index);
  ASSERT_TRUE(unpack("b",
                     TarBuilder()
                         .dir("top/")
                         .file("top/big", big)
                         .file("top/kept", big)
                         .file("top/big", later)
                         .finish(),
                     second)
                  .ok());
  // Both trees lie under one root, so equal inode numbers mean two names of one file.
  const auto inode = [&](const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat((root_ + "/" + path).c_str(), &st), 0);
    return st.st_ino;
  };
  EXPECT_EQ(inode("a/top/kept"), inode("b/top/kept"));
  EXPECT_NE(inode("a/top/big"), inode("b/top/big"));
  const std::set<std::string> files = tree();
  // By now b/top/big has been written twice. Had the second write reused the shared file, the
  // first server's copy would end in 'l' as well.
  EXPECT_EQ(files.count("a/top/big=" + big), 1u);
  EXPECT_EQ(files.count("b/top/big=" + later), 1u);
  // The second server's shared name is noted as a name of the file the
  // first named; every file is noted for the pass after the layout.
  const auto noted = byPath(second, second.files());
  EXPECT_EQ(noted.at("top/kept").shared.ino, inode("a/top/kept"));
  // The replaced member no longer carries the inode of a shared file; its entry is back to 0.
  EXPECT_EQ(noted.at("top/big").shared.ino, 0u);
  EXPECT_EQ(byPath(first, first.files()).at("top/kept").shared.ino,
            inode("a/top/kept"));
  EXPECT_EQ(first.files().size(), 2u);
}

TEST_F(ExtractTest, DamagedOrForeignFilesFail) {
  const std::string tar =
      TarBuilder().dir("top/").file("top/f", "0123456789").finish();
  const std::string gz = gzipMember(tar);
  std::string flipped = gz;
  flipped[gz.size() / 2] ^= 0x01;  // Inside the stored data: CRC mismatch.
  std::string badLength = gz;
  // The last byte of a gzip member is the high byte of its length field. Flipping its lowest bit
  // changes the recorded length by 16777216 while the data and checksum still agree.
  badLength[gz.size() - 1] ^= 0x01;
  // A bad first gzip header is reported while the reader is created, later damage while tar
  // headers are read. The last two cases follow a complete tar, so extraction has to read the gzip
  // stream to its end before it may report success.
  const struct {
    const char* label;
    std::string bytes;
    const char* wantError;
  } cases[] = {
      {"empty file", "", "error creating gzip reader: gzip: empty file"},
      {"not gzip", "plain text, not compressed",
       "error creating gzip reader: gzip: invalid header"},
      {"gzip of no tar", gzipMember(std::string(600, 'x')),
       "error reading tar header: Unrecognized archive format"},
      {"cut in the middle", gz.substr(0, gz.size() / 2),
       "error reading tar header: gzip: unexpected end of file"},
      {"cut inside the trailer", gz.substr(0, gz.size() - 3),
       "error reading tar header: gzip: unexpected end of file"},
      {"flipped byte", flipped,
       "error reading tar header: gzip: checksum or length mismatch"},
      {"wrong length", badLength,
       "error reading tar header: gzip: checksum or length mismatch"},
      {"damaged member after the tar end",
       gz + gzipMember(std::string(512, '\0')).substr(0, 30),
       "error reading tar header: gzip: unexpected end of file"},
      {"garbage after the last member", gz + "junk",
       "error reading tar header: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The destination is not reset between these cases, since only the message is compared.
    EXPECT_EQ(extract(c.bytes).message(), c.wantError);
  }
}

TEST_F(ExtractTest, MissingFileFailsToOpen) {
  // Calls extractTarGZ directly, because extract() would first create the archive.
  Error err = extractTarGZ(root_ + "/none.tar.gz", dest_);
  EXPECT_EQ(err.message(), "error opening file: open " + root_ +
                               "/none.tar.gz: No such file or directory");
}

}  // namespace
}  // namespace prebake
