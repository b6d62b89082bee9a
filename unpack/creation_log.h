// CreationLog: what an extraction created below its directory, so that a
// failed attempt can be taken back before the next one without touching
// what was there before it (a tree left by an earlier run is merged into,
// and its own entries stay). The extraction tells it of each path just
// before creating it. What is created inside a directory that the
// extraction made goes with that directory, so only the entries made in
// directories that were there before are kept, with the set of directories
// made, and a path is looked at on disk only when its parent was there
// before. Notes may come from several threads at once.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "unpack/beneath.h"

namespace prebake {

class CreationLog {
 public:
  // Before a file is created at rel.
  void noteFile(const BeneathDir& dir, const std::string& rel);

  // Before the directory rel is made with its missing parents.
  void noteDirs(const BeneathDir& dir, const std::string& rel);

  // Removes what was created below destDir, each directory with everything
  // in it, never through a link, and forgets it. A noted path that is gone
  // (its creation failed) is no failure.
  Error undo(const std::string& destDir);

 private:
  struct Entry {
    std::string rel;
    bool directory;
  };

  // Whether rel is new: inside a directory made here, or missing on disk.
  // A new directory is added to made_, and to made_ and roots_ when its
  // parent was there before.
  void noteOne(const BeneathDir& dir, const std::string& rel, bool directory);

  std::mutex mu_;
  std::unordered_set<std::string> made_;  // Directories made here.
  std::vector<Entry> roots_;  // What was made in directories from before.
};

}  // namespace prebake
