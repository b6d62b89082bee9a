/*
 * Tests the parsing of the keep switch and the look for a server in place. The second part builds
 * a real directory tree for each case, alters one thing in it, and compares both the found flag
 * and the full error text.
 */
#include "provision/server_in_place.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace prebake {
namespace {

namespace fs = std::filesystem;

TEST(ParseKeepExistingTest, OnlyOneTurnsItOn) {
  struct Case {
    const char* value;
    bool ok;
    bool keep;
  };
  // The match is exact: "01" and " 1" fail rather than being read as the number 1.
  const Case cases[] = {{nullptr, true, false}, {"", true, false},
                        {"0", true, false},     {"1", true, true},
                        {"yes", false, false},  {"01", false, false},
                        {" 1", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    // Starts as the opposite of the expected value, so the check passes only if the parser writes
    // keep, on failure as well.
    bool keep = !c.keep;
    const Error err = parseKeepExisting(c.value, keep);
    EXPECT_EQ(err.ok(), c.ok);
    EXPECT_EQ(keep, c.keep);
  }
  bool keep = false;
  EXPECT_EQ(parseKeepExisting("yes", keep).message(),
            "Invalid VSCODE_PREBAKE_KEEP_EXISTING \"yes\": expected 1 or 0");
}

class FindServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the string's own buffer, so tmpl holds the real path
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "in-place-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With an error code passed in, a failed cleanup is ignored instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh commit server directory <name>/d holding a whole server, and
  // <name>/outside holding a copy that a link may lead to.
  std::string makeCase(const std::string& name) {
    // For the name "0" this builds 0/d/server and 0/outside under root_, each with bin/code-server
    // and node.
    for (const std::string top : {"/d/server", "/outside"}) {
      const std::string dir = root_ + "/" + name + top;
      fs::create_directories(dir + "/bin");
      std::ofstream(dir + "/bin/code-server") << "#!/bin/sh\n";
      std::ofstream(dir + "/node") << "#!/bin/sh\n";
    }
    return root_ + "/" + name;
  }

  std::string root_;
};

TEST_F(FindServerTest, WhatIsAtServer) {
  struct Case {
    // change receives the server path and the path of the outside copy, and turns the whole server
    // into the state the label names.
    const char* label;
    std::function<void(const std::string& server, const std::string& out)>
        change;
    bool found;
    std::string cause;  // empty: success
  };
  // The temporary path is not known here, so {d} stands for the case's directory until the loop
  // fills it in.
  const std::string server = "{d}/server";
  const Case cases[] = {
      {"a whole server", [](auto&, auto&) {}, true, ""},
      {"nothing", [](auto& s, auto&) { fs::remove_all(s); }, false, ""},
      {"a link to a server",
       [](auto& s, auto& out) {
         // The real directory has to go first, as a link cannot be created over an existing entry.
         fs::remove_all(s);
         fs::create_directory_symlink(out, s);
       },
       false, server + " is a symbolic link, not a directory"},
      {"a file",
       [](auto& s, auto&) {
         fs::remove_all(s);
         std::ofstream(s) << "x";
       },
       false, server + " is not a directory"},
      {"no node", [](auto& s, auto&) { fs::remove(s + "/node"); }, false,
       "lstat " + server + "/node: No such file or directory"},
      {"node a link",
       [](auto& s, auto& out) {
         fs::remove(s + "/node");
         fs::create_symlink(out + "/node", s + "/node");
       },
       false, server + "/node is not a regular file"},
      {"node a directory",
       [](auto& s, auto&) {
         fs::remove(s + "/node");
         fs::create_directory(s + "/node");
       },
       false, server + "/node is not a regular file"},
      {"bin a link",
       [](auto& s, auto& out) {
         // The link leads to a directory with a good code-server, so following it would find a
         // regular file; only refusing the link gives the expected error.
         fs::remove_all(s + "/bin");
         fs::create_directory_symlink(out + "/bin", s + "/bin");
       },
       false,
       "lstat " + server + "/bin/code-server: a symbolic link is in the way"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own numbered tree, so one case's change cannot affect the next.
    const std::string top = makeCase(std::to_string(n++));
    const std::string dir = top + "/d";
    c.change(dir + "/server", top + "/outside");
    bool found = !c.found;
    const Error err = findServerInPlace(dir, found);
    EXPECT_EQ(found, c.found);
    std::string cause = c.cause;
    if (!cause.empty()) {
      // For the third case, {d} becomes root_ + "/2/d", and the common prefix is put before the
      // result.
      cause = "error checking the server in place: " +
              cause.replace(cause.find("{d}"), 3, dir);
    }
    EXPECT_EQ(err.failed() ? err.message() : "", cause);
  }
}

}  // namespace
}  // namespace prebake
