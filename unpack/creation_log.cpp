/*
 * Records the topmost paths an extraction adds to a tree, so that undo can remove them. A path is
 * settled from memory when its parent was made here, and from disk otherwise. Notes must come
 * before creation, or the new path would pass for an old one and stay.
 */
#include "unpack/creation_log.h"

#include <utility>

namespace prebake {

namespace {

// "a/b/c" gives "a/b", "c" gives ".".
std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

}  // namespace

void CreationLog::noteOne(const BeneathDir& dir, const std::string& rel,
                          bool directory) {
  {
    std::lock_guard lock(mu_);
    if (made_.contains(rel)) return;
    if (made_.contains(parentOf(rel))) {
      if (directory) made_.insert(rel);
      return;
    }
  }
  // The parent was there before, so rel may have been too.
  if (!dir.isMissing(rel)) return;
  std::lock_guard lock(mu_);
  if (directory) made_.insert(rel);
  roots_.push_back({rel, directory});
}

void CreationLog::noteFile(const BeneathDir& dir, const std::string& rel) {
  noteOne(dir, rel, /*directory=*/false);
}

void CreationLog::noteDirs(const BeneathDir& dir, const std::string& rel) {
  if (rel == ".") return;
  {
    // The usual case: a directory member after its parent's.
    std::lock_guard lock(mu_);
    if (made_.contains(rel) || made_.contains(parentOf(rel))) {
      made_.insert(rel);
      return;
    }
  }
  // Parents go first: for "top/a/b" with only top on disk, top is skipped, top/a becomes a root,
  // and top/a/b then needs only made_.
  for (size_t end = rel.find('/'); end != std::string::npos;
       end = rel.find('/', end + 1)) {
    noteOne(dir, rel.substr(0, end), /*directory=*/true);
  }
  noteOne(dir, rel, /*directory=*/true);
}

Error CreationLog::undo(const std::string& destDir) {
  std::vector<Entry> roots;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock, so the slow removals run without it.
    roots = std::exchange(roots_, {});
    made_.clear();
  }
  if (roots.empty()) return Error();
  BeneathDir dir;
  Error err = BeneathDir::open(destDir, Resolve::kKernel, dir);
  for (size_t i = 0; err.ok() && i < roots.size(); ++i) {
    const Entry& root = roots[i];
    // Two threads may have noted the same root; the second entry is skipped here.
    if (dir.isMissing(root.rel)) continue;
    err = dir.removeTree(root.rel);
  }
  return err;
}

}  // namespace prebake
