/*
 * Runs extractLoneFile on archives built in memory and compares the output file or the error text.
 * Each case passes through the fixture's extract(), which feeds the compressed bytes from a
 * string, writes to a file in a temporary directory and reads that file back. One table covers the
 * archive forms that must yield the same program, the other the contents and damage that must be
 * refused.
 */
#include "unpack/lone_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/unique_fd.h"
#include "unpack/test_archives.h"

namespace prebake {
namespace {

namespace fs = std::filesystem;
using testing::gzipMember;
using testing::gzipMembers;
using testing::TarBuilder;

// Bytes of a string, as a finished file would give them.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Error read(char* buf, size_t size, size_t& n) override {
    // Capped at what is left, so once the string is used up n is 0, which the gzip reader takes as
    // the end of the file. With 10 bytes left and size 4, successive reads give 4, 4, 2 and then
    // 0.
    n = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return Error();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class LoneFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lone-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // tmpl holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    out_ = dir_ + "/out";
  }
  void TearDown() override {
    // With an error code passed in, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Extracts gz into a fresh out file; data is what the file then holds.
  Error extract(const std::string& gz, std::string& data) {
    // O_TRUNC matters because the cases of one test share this path: without it, a longer output
    // from an earlier case would leave its tail behind.
    UniqueFd fd(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_TRUE(fd.valid());
    StringSource source(gz);
    Error err = extractLoneFile(source, "code", fd.get(), out_);
    // Closed before the file is opened again for reading; data is filled in even when the
    // extraction failed.
    fd.reset();
    std::ifstream in(out_, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    data = got.str();
    return err;
  }

  std::string dir_;
  std::string out_;
};

TEST_F(LoneFileTest, TheOneRegularFileIsCopiedInEveryForm) {
  // 19 bytes of script and 300000 of filler make 300019, which is 585 full tar blocks of 512 bytes
  // and 499 more. The last block therefore carries 13 bytes of padding that must not reach the
  // output.
  const std::string program =
      "#!/bin/sh\necho cli\n" + std::string(300000, 'x');
  struct Case {
    const char* label;
    std::string tar;
    size_t gzipParts;
  } cases[] = {
      {"ustar", TarBuilder().add('0', "code", program, "", 0755).finish(), 1},
      {"several gzip members", TarBuilder().file("code", program).finish(), 3},
      {"pax record", TarBuilder().paxLong('0', "code", program).finish(), 1},
      {"GNU long name", TarBuilder().gnuLong('0', "code", program).finish(), 1},
      // A pax global header is no member: it makes nothing.
      {"after a pax global header",
       TarBuilder().paxGlobal("comment", "x").file("code", program).finish(),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string data;
    Error err = extract(gzipMembers(c.tar, c.gzipParts), data);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(data, program);
  }
}

TEST_F(LoneFileTest, AnythingElseNamesWhatWasFound) {
  const std::string code = "#!/bin/sh\n";
  const std::string whole =
      gzipMember(TarBuilder().file("code", code).finish());
  std::string badCrc = whole;
  // A gzip member ends with a 4-byte CRC-32 and a 4-byte length, so the eighth byte from the end
  // is the first of the CRC. XOR with a nonzero value is certain to change it, while the
  // compressed data stays intact.
  badCrc[badCrc.size() - 8] ^= 0x55;
  struct Case {
    const char* label;
    std::string gz;
    std::string error;  // The whole text, or its start when it ends in ": ".
  } cases[] = {
      {"no member", gzipMember(TarBuilder().finish()),
       "the archive holds no member"},
      {"a second member",
       gzipMember(TarBuilder().file("code", code).file("README", "x").finish()),
       "the archive holds a second member \"README\" after \"code\""},
      {"another name", gzipMember(TarBuilder().file("./code", code).finish()),
       "the archive holds \"./code\", expected only \"code\""},
      {"a directory", gzipMember(TarBuilder().dir("code").finish()),
       "\"code\" is a directory, expected a regular file"},
      {"a symbolic link",
       gzipMember(TarBuilder().add('2', "code", "", "/bin/sh").finish()),
       "\"code\" is a symbolic link to \"/bin/sh\", expected a regular file"},
      {"a hard link",
       gzipMember(TarBuilder().add('1', "code", "", "other").finish()),
       "\"code\" is a hard link to \"other\", expected a regular file"},
      {"a FIFO", gzipMember(TarBuilder().add('6', "code").finish()),
       "\"code\" is a FIFO, expected a regular file"},
      {"not gzip", "not gzip at all", "error creating gzip reader: "},
      {"cut short", whole.substr(0, whole.size() - 4),
       "error reading tar header: "},
      {"damaged checksum", badCrc, "error reading tar header: "},
  };
  // The cut case drops the last 4 bytes, which is just the length field: all the compressed data
  // is present, yet the stream must still be refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string data;
    Error err = extract(c.gz, data);
    ASSERT_TRUE(err.failed());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
      // The prefix alone is not enough: some cause has to follow it.
      EXPECT_GT(err.message().size(), c.error.size());
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace prebake
