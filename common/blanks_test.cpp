/*
 * Checks the trim against one table of texts and expected results.
 */
#include "common/blanks.h"

#include <gtest/gtest.h>

namespace prebake {
namespace {

TEST(BlanksTest, TrimsSpacesAndTabsAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A line break is no blank here, so the last row comes back unchanged.
  const Case cases[] = {
      {"remote-ssh", "remote-ssh"},
      {" \tremote-ssh\t ", "remote-ssh"},
      {"a b", "a b"},
      {" \t ", ""},
      {"", ""},
      {"\nx\n", "\nx\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimBlanks(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace prebake
