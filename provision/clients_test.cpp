/*
 * Checks ClientSet::parse with two tables, one of lists it accepts and one of lists it refuses,
 * parsing each row into a fresh ClientSet.
 */
#include "provision/clients.h"

#include <gtest/gtest.h>

namespace prebake {
namespace {

// The last row puts a tab, an empty item and a repeated name in one list: none of them is an
// error, and the order of the names does not matter.
TEST(ClientSetTest, ParsesTheListOfClients) {
  struct Case {
    const char* value;
    bool remoteSSH;
    bool devContainers;
  } cases[] = {
      {nullptr, false, false},
      {"", false, false},
      {" , ,", false, false},
      {"remote-ssh", true, false},
      {"dev-containers", false, true},
      {"remote-ssh,dev-containers", true, true},
      {" dev-containers ,\tremote-ssh,,remote-ssh ", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    ClientSet clients;
    Error err = clients.parse(c.value);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(clients.remoteSSH, c.remoteSSH);
    EXPECT_EQ(clients.devContainers, c.devContainers);
  }
}

TEST(ClientSetTest, AnUnknownNameIsTheLineToPrint) {
  struct Case {
    const char* value;
    const char* word;
  } cases[] = {
      {"ssh", "ssh"},
      {"remote-ssh, Dev-Containers", "Dev-Containers"},
      {"remote ssh", "remote ssh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ClientSet clients;
    Error err = clients.parse(c.value);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message(),
              std::string("VSCODE_PREBAKE_CLIENTS names an unknown client: ") +
                  c.word + " (known: remote-ssh, dev-containers)");
    // In the row "remote-ssh, Dev-Containers" the first name has set remoteSSH before the second
    // is refused for its capitals, so parse has to take that flag back.
    EXPECT_FALSE(clients.remoteSSH);
    EXPECT_FALSE(clients.devContainers);
  }
}

}  // namespace
}  // namespace prebake
