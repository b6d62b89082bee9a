// CreationLog: what an extraction created below its directory, so that a
// failed attempt can be taken back before the next one without touching
// what was there before it (a tree left by an earlier run is merged into,
// and its own entries stay). The extraction notes each path just before it
// creates it; a path already there is not noted. Notes may come from several
// threads at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "unpack/beneath.h"

namespace prebake {

class CreationLog {
 public:
  // Before a file is created at rel: notes it if nothing is there yet.
  void noteFile(const BeneathDir& dir, const std::string& rel);

  // Before the directory rel is made with its parents: notes every level
  // of it that is missing.
  void noteDirs(const BeneathDir& dir, const std::string& rel);

  // Removes what was noted below destDir, the files first and then the
  // directories deepest first, never through a link, and forgets it. A
  // noted path that is gone (its creation failed) is no failure.
  Error undo(const std::string& destDir);

 private:
  void note(const std::string& rel, bool directory);

  std::mutex mu_;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

}  // namespace prebake
