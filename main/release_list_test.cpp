/*
 * Runs lists through ReleaseList as real file descriptors and compares each hash or failure with
 * literal text, then checks trimSpace on its own. The row cases go through pullAll, which puts the
 * content in a temporary file and flattens the pulls into strings. Cases that a plain file cannot
 * produce, a failing read and an interrupted one, open a directory and a FIFO instead. The
 * expected messages are compared whole, so a change of wording, line or column number in the
 * reader shows up here.
 */
#include "main/release_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace prebake {
namespace {

// Reads every pull of a release list holding content, written as "h:<hash>"
// for a hash and "fail:<line>" for a failure; the last pull ends the list.
std::vector<std::string> pullAll(const std::string& content) {
  // The reader works on the bare descriptor, past stdio's buffer. The content must therefore be
  // flushed to the file and the offset put back to the start before the first pull, or the list
  // would look empty or cut short.
  FILE* f = ::tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(::fwrite(content.data(), 1, content.size(), f), content.size());
  ::fflush(f);
  ::rewind(f);
  ReleaseList list(::fileno(f));
  std::vector<std::string> got;
  for (;;) {
    ReleaseList::Pull pull = list.next();
    if (pull.kind == ReleaseList::Pull::kEnd) break;
    if (pull.kind == ReleaseList::Pull::kFailure) {
      got.push_back("fail:" + pull.line);
      break;
    }
    got.push_back("h:" + pull.hash);
  }
  ::fclose(f);
  return got;
}

using Pulls = std::vector<std::string>;
// Expected when the first record already lacks exactly two fields. A later record of another width
// gets the "wrong number of fields" error instead, since the first one has set the count.
const std::string kBadFormat =
    "fail:Invalid CSV format, expecting <tag>, <commit hash>";

TEST(ReleaseListTest, Rows) {
  struct Case {
    const char* name;
    std::string content;
    Pulls want;
  };
  const Case cases[] = {
      {"plain", "1.0,abc\n1.1,def\n", {"h:abc", "h:def"}},
      {"padded", "  1.0 ,  abc  \n", {"h:abc"}},
      {"no final line break", "1.0,abc", {"h:abc"}},
      {"crlf", "1.0,abc\r\n1.1,def\r\n", {"h:abc", "h:def"}},
      {"quoted", "1.0,\"abc\"\n", {"h:abc"}},
      {"quoted comma", "\"1,0\",\"a,b\"\n", {"h:a,b"}},
      {"quoted line break", "1.0,\"a\r\nb\"\n2,c\n", {"h:a\nb", "h:c"}},
      {"doubled quote", "1.0,\"a\"\"b\"\n", {"h:a\"b"}},
      {"empty hash", "1.0,\n", {"h:"}},
      {"empty lines", "\n\n1.0,abc\n\r\n\n1.1,def\n\n", {"h:abc", "h:def"}},
      {"header is data", "tag,commit\n1.0,abc\n", {"h:commit", "h:abc"}},
      {"empty file", "", {}},
      {"blank lines only", "\n\n\r\n", {}},
      {"unicode space", "1.0,\u00a0\u3000abc\u2009\u0085\t\n", {"h:abc"}},
      {"nul and invalid utf-8",
       std::string("1,a\0\xff\xc0 b \xe2\x80\n", 12),
       {std::string("h:a\0\xff\xc0 b \xe2\x80", 11)}},
      {"one field", "abc\n", {kBadFormat}},
      {"three fields", "1.0,abc,x\n", {kBadFormat}},
      {"spaces only line", "   \n", {kBadFormat}},
      {"later row of three",
       "1.0,abc\n1.1,def,x\n",
       {"h:abc",
        "fail:Error reading CSV: record on line 2: wrong number of "
        "fields"}},
      {"later row of one",
       "1.0,abc\n\nabc\n",
       {"h:abc",
        "fail:Error reading CSV: record on line 3: wrong number of "
        "fields"}},
      {"bare quote",
       "1.0,ab\"c\n",
       {"fail:Error reading CSV: parse error on line 1, column 7: bare \" in "
        "non-quoted field"}},
      {"text after closing quote",
       "1.0,abc\n1.1,\"de\"f\n",
       {"h:abc",
        "fail:Error reading CSV: parse error on line 2, column 9: "
        "extraneous or missing \" in quoted field"}},
      {"unclosed quote",
       "1.0,\"abc\n",
       {"fail:Error reading CSV: parse error on line 1, column 9: "
        "extraneous or missing \" in quoted field"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pullAll(c.content), c.want);
  }
}

TEST(ReleaseListTest, RecordsSpanningReadChunks) {
  // Rows well past one read of the file, and a quoted field split across.
  std::string content;
  Pulls want;
  // These rows come to 77,780 bytes, and the quoted field below adds 200,001 more, with a line
  // break in its middle.
  for (int i = 0; i < 5000; ++i) {
    content += "1." + std::to_string(i) + ",hash" + std::to_string(i) + "\n";
    want.push_back("h:hash" + std::to_string(i));
  }
  const std::string big(100000, 'x');
  content += "2.0,\"" + big + "\n" + big + "\"\n";
  want.push_back("h:" + big + "\n" + big);
  EXPECT_EQ(pullAll(content), want);
}

TEST(ReleaseListTest, ReadErrorIsReported) {
  int fd = ::open(".", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ReleaseList list(fd);
  ReleaseList::Pull pull = list.next();
  EXPECT_EQ(pull.kind, ReleaseList::Pull::kFailure);
  EXPECT_EQ(pull.line,
            "Error reading CSV: read error on line 1: Is a directory");
  ::close(fd);
}

TEST(ReleaseListTest, ReadInterruptedBySignalGoesOn) {
  // An array rather than a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char dir[] = "/tmp/release-list-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/list.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A handler without SA_RESTART: a read it interrupts fails with EINTR.
  struct sigaction quiet = {};
  // The handler does nothing but must exist: the default action of SIGUSR1 would end the test
  // process.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
  // Taken here and not inside the lambda, where it would name the feeder and the signals would
  // miss the thread that reads.
  const pthread_t reader = ::pthread_self();
  // The second row comes only after the reader has had signals while it
  // waited for it.
  std::thread feeder([&] {
    // Opening a FIFO blocks until the other end is opened too, so writer and reader need a thread
    // each.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::write(fd, "1.0,abc\n", 8), 8);
    // 20 signals 5 ms apart keep the reader waiting for at least 100 ms between the two rows.
    for (int i = 0; i < 20; ++i) {
      ::usleep(5000);
      ::pthread_kill(reader, SIGUSR1);
    }
    EXPECT_EQ(::write(fd, "1.1,def\n", 8), 8);
    ::close(fd);
  });
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ReleaseList list(fd);
  Pulls got;
  // A failure ends the loop just as the end of the list does; an EINTR taken for an error would
  // show as a missing second hash.
  for (ReleaseList::Pull pull = list.next();
       pull.kind == ReleaseList::Pull::kHash; pull = list.next()) {
    got.push_back("h:" + pull.hash);
  }
  // The join comes before the cleanup: with the read end closed the feeder's write would raise
  // SIGPIPE, and with the old action restored a late SIGUSR1 could end the process.
  feeder.join();
  ::close(fd);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::unlink(fifo.c_str());
  ::rmdir(dir);
  EXPECT_EQ(got, (Pulls{"h:abc", "h:def"}));
}

TEST(TrimSpaceTest, Ends) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\f a b \u2028\u2029\u202f\u205f\u1680\u2000"),
            "a b");
  EXPECT_EQ(trimSpace("\u200b"), "\u200b");  // Zero width space is not space.
  EXPECT_EQ(trimSpace("\xc2"), "\xc2");      // A cut sequence is kept.
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(TrimSpaceTest, InvalidUtf8IsKeptAsBytes) {
  // Each would decode to white space if its form were not checked.
  const struct {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"overlong U+0020 in three bytes", "\xe0\x80\xa0"},
      {"overlong U+0020 in four bytes", "\xf0\x80\x80\xa0"},
      {"overlong U+0085", "\xe0\x82\x85"},
      {"lead byte 0xF8", "\xf8\x80\x80\xa0"},
      {"lead byte 0xF8, U+2000", "\xf8\x82\x80\x80"},
      {"surrogate", "\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes;
    // The bytes stand at both ends, so trimming from the front and from the back each has to stop
    // at them while the plain space and tab outside still go.
    EXPECT_EQ(trimSpace(" " + bytes + "abc" + bytes + "\t"),
              bytes + "abc" + bytes);
    EXPECT_EQ(trimSpace(bytes), bytes);
  }
}

}  // namespace
}  // namespace prebake
