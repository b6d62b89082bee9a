/*
 * Runs parseUpdateURL over a table of accepted values and a table of refused ones, checking both
 * the Error and the base left behind.
 */
#include "download/update_url.h"

#include <gtest/gtest.h>

#include "common/quote.h"

namespace prebake {
namespace {

TEST(UpdateURLTest, GoodValuesGiveTheBase) {
  struct Case {
    const char* value;
    std::string want;
  };
  // The authority ends at the first "/" after the scheme, so the ":" and "@" in "/a:b/@c" are
  // plain path characters.
  const Case cases[] = {
      {nullptr, builtInUpdateBase()},
      {"", builtInUpdateBase()},
      {"https://mirror.example.com", "https://mirror.example.com"},
      {"https://mirror.example.com/", "https://mirror.example.com"},
      {"https://proxy:8443/artifactory/api/vscode//",
       "https://proxy:8443/artifactory/api/vscode"},
      {"https://[::1]:443/x", "https://[::1]:443/x"},
      {"https://10.0.0.2:65535/a:b/@c", "https://10.0.0.2:65535/a:b/@c"},
      {"https://mirror_1.corp", "https://mirror_1.corp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(null)" : c.value);
    std::string base;
    ASSERT_TRUE(parseUpdateURL(c.value, base).ok());
    EXPECT_EQ(base, c.want);
  }
  // The null and empty rows compare builtInUpdateBase() with itself, so its text is pinned here.
  EXPECT_EQ(builtInUpdateBase(), std::string("https://") + PREBAKE_UPDATE_HOST);
}

TEST(UpdateURLTest, BadValuesNameTheForm) {
  const char* const cases[] = {
      "http://mirror",
      "ftp://mirror/x",
      "HTTPS://mirror",
      "mirror.example.com",
      "https://",
      "https:///vscode",
      "https://:8443/x",
      "https://mirror:",
      "https://mirror:0",
      "https://mirror:65536",
      "https://mirror:http",
      "https://u:p@mirror/x",
      "https://mirror?x=1",
      "https://mirror/x?y",
      "https://mirror/x#top",
      "https://mir ror/x",
      "https://mirror/a b",
      "https://mirror/\n",
      "https://[::1/x",
      "https://mir%72or/x",
  };
  for (const char* value : cases) {
    SCOPED_TRACE(value);
    // A failing call still overwrites base, which this starting text makes visible.
    std::string base = "unchanged";
    Error err = parseUpdateURL(value, base);
    EXPECT_EQ(err.message(), "Invalid VSCODE_PREBAKE_UPDATE_URL " +
                                 quoted(value) +
                                 ": expected https://<host>[:<port>][/<path>]");
    EXPECT_EQ(base, builtInUpdateBase());
  }
}

}  // namespace
}  // namespace prebake
