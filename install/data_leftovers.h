// What the extension installs leave in <home>/.vscode-server/data that
// belongs to one machine or is a cache: the server's machineid, its logs,
// the cache of its built-in extensions (CachedProfilesData) and of
// downloaded packages (CachedExtensionVSIXs). Left in an image, every
// container made from it would share one machine's identity. Whatever data/
// held before the first install call stays as it was; the empty folders the
// server makes (Machine/, where Dev Containers writes its marker, User/) are
// left too. Everything below .vscode-server is reached without following a
// symbolic link, and a link found there is removed, not followed.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace prebake {

class DataLeftovers {
 public:
  // Before the first install call: notes which of those entries data/
  // holds under baseDir, and what is inside logs/ and CachedExtensionVSIXs/
  // when they are there. Anything that cannot be looked at counts as there.
  void noteBefore(const std::string& baseDir);

  // After the last install call succeeded: removes each of those entries
  // that was not there before, and inside a logs/ or CachedExtensionVSIXs/
  // that was, each entry added since. Prints "Removed <absolute path>, left
  // by the extension installs" for each, or "Could not remove <absolute
  // path>, left by the extension installs: <cause>" where that fails; the
  // run goes on either way.
  void removeAdded() const;

 private:
  struct Entry {
    std::string name;
    bool there = false;
    bool listed = false;  // A directory whose entries were noted.
    std::set<std::string> inside;
  };
  std::string vscodeDir_;  // <home>/.vscode-server, absolute.
  std::vector<Entry> entries_;
};

}  // namespace prebake
