/*
 * Runs unexpectedAnswer over pairs of status and type, then checks that withAnswer leaves a
 * success alone and extends a failure's message.
 */
#include "download/response_facts.h"

#include <gtest/gtest.h>

namespace prebake {
namespace {

TEST(ResponseFactsTest, SaysWhatCameInsteadOfAnArchive) {
  const struct {
    long status;
    const char* type;
    uint64_t bytes;
    // Empty means that the answer passes for an archive and nothing is appended.
    const char* note;
  } cases[] = {
      {200, "application/gzip", 10, ""},
      {200, "Application/X-GZIP; charset=binary", 10, ""},
      {206, "application/octet-stream", 10, ""},
      {403, "text/html", 1234,
       " (the server answered 403 with text/html, 1,234 bytes)"},
      {403, "application/gzip", 1234567,
       " (the server answered 403 with application/gzip, 1,234,567 bytes)"},
      {200, "text/html; charset=utf-8", 1,
       " (the server answered 200 with text/html, 1 byte)"},
      {200, "", 0,
       " (the server answered 200 without a content type, 0 bytes)"},
      {304, "application/gzip", 999,
       " (the server answered 304 with application/gzip, 999 bytes)"},
      {200, "text/\x1b[31mred", 5,
       " (the server answered 200 with \"text/\\x1b[31mred\", 5 bytes)"},
  };
  // The cases cover a type with parameters and mixed case, the singular "1 byte", digit grouping
  // with one and two commas, and a control character, which must come out escaped so that it
  // cannot act on a terminal.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.type);
    EXPECT_EQ(unexpectedAnswer({c.status, c.type, c.bytes}), c.note);
  }
  EXPECT_TRUE(withAnswer(Error(), {403, "text/html", 5}).ok());
  EXPECT_EQ(
      withAnswer(Error::fail("gzip: invalid header"), {403, "text/html", 5})
          .message(),
      "gzip: invalid header (the server answered 403 with text/html, 5 "
      "bytes)");
}

}  // namespace
}  // namespace prebake
