#include "unpack/creation_log.h"

#include <algorithm>
#include <utility>

namespace prebake {

namespace {

size_t depth(const std::string& rel) {
  return std::count(rel.begin(), rel.end(), '/');
}

}  // namespace

void CreationLog::note(const std::string& rel, bool directory) {
  std::lock_guard lock(mu_);
  (directory ? dirs_ : files_).push_back(rel);
}

void CreationLog::noteFile(const BeneathDir& dir, const std::string& rel) {
  if (dir.isMissing(rel)) note(rel, /*directory=*/false);
}

void CreationLog::noteDirs(const BeneathDir& dir, const std::string& rel) {
  if (rel == ".") return;
  // From the top down: below the first missing level nothing exists.
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    const std::string level = rel.substr(0, end);
    if (dir.isMissing(level)) {
      for (; end != std::string::npos; end = rel.find('/', end + 1)) {
        note(rel.substr(0, end), /*directory=*/true);
      }
      note(rel, /*directory=*/true);
      return;
    }
    if (end == std::string::npos) return;
  }
}

Error CreationLog::undo(const std::string& destDir) {
  std::vector<std::string> files, dirs;
  {
    std::lock_guard lock(mu_);
    files = std::exchange(files_, {});
    dirs = std::exchange(dirs_, {});
  }
  if (files.empty() && dirs.empty()) return Error();
  BeneathDir dir;
  Error err = BeneathDir::open(destDir, Resolve::kKernel, dir);
  for (size_t i = 0; err.ok() && i < files.size(); ++i) {
    err = dir.remove(files[i], /*directory=*/false);
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) {
                     return depth(a) > depth(b);
                   });
  for (size_t i = 0; err.ok() && i < dirs.size(); ++i) {
    err = dir.remove(dirs[i], /*directory=*/true);
  }
  return err;
}

}  // namespace prebake
