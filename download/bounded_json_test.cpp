/*
 * Runs tables of texts through parseBoundedJSON at kJsonDepthLimit, comparing the error text in
 * one test and the type name of the parsed value in the other. The expected messages spell out 64,
 * so a change of the limit has to change them too.
 */
#include "download/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace prebake {
namespace {

// nested(2) is [[1]].
std::string nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BoundedJsonTest, ParsesWithinTheLimitAndRefusesBeyondIt) {
  // An object around nested(64) makes 65 levels, hence its refusal. Byte positions count from 1,
  // and input that ends early is reported one past its last byte: the 7 bytes of {"a": 1 give byte
  // 8.
  const struct {
    std::string text;
    std::string error;  // Empty: parses.
  } cases[] = {
      {nested(kJsonDepthLimit), ""},
      {nested(kJsonDepthLimit + 1), "nested deeper than 64 levels"},
      // Brackets inside strings, escaped quotes included, are no nesting.
      {"{\"a\":\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') +
           "\"}",
       ""},
      {"{\"a\":" + nested(kJsonDepthLimit) + "}",
       "nested deeper than 64 levels"},
      // Far deeper than any recursion would survive, unclosed too.
      {std::string(1000000, '['), "nested deeper than 64 levels"},
      {nested(200000), "nested deeper than 64 levels"},
      {"{\"a\": 1", "syntax error at byte 8"},
      {"]]]]", "syntax error at byte 1"},
      {"", "syntax error at byte 1"},
      {"{} {}", "syntax error at byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // Starts non-null, so that the null check after a failure shows the old value was cleared.
    nlohmann::json value = 7;
    const Error err = parseBoundedJSON(c.text, kJsonDepthLimit, value);
    EXPECT_EQ(err.message(), c.error);
    if (err.failed()) {
      EXPECT_TRUE(value.is_null());
    }
  }
}

// The numbers cover the parser's three kinds: signed for -1, unsigned for 2^64 - 1, and floating
// point for 1.5.
TEST(BoundedJsonTest, NamesEachType) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"\"x\"", "a string"},
      {"-1", "a number"},
      {"18446744073709551615", "a number"},
      {"1.5", "a number"},
      {"true", "a boolean"},
      {"null", "null"},
      {"[]", "an array"},
      {"{}", "an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json value;
    ASSERT_TRUE(parseBoundedJSON(c.text, kJsonDepthLimit, value).ok());
    EXPECT_STREQ(jsonTypeName(value), c.name);
  }
}

}  // namespace
}  // namespace prebake
