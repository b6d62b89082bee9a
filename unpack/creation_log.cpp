#include "unpack/creation_log.h"

#include <utility>

namespace prebake {

namespace {

// "a/b/c" gives "a/b", "c" gives ".".
std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

// Removes the directory rel with everything in it: the tree is listed from
// the top, then its directories are removed from the bottom up. A link is
// removed as an entry of its own, never followed.
Error removeTree(const BeneathDir& dir, const std::string& rel) {
  std::vector<std::string> dirs = {rel};
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::vector<DirEntry> entries;
    Error err = dir.listDir(dirs[i], entries);
    if (err.failed()) return err;
    for (const DirEntry& entry : entries) {
      const std::string path = dirs[i] + "/" + entry.name;
      if (entry.isDirectory) {
        dirs.push_back(path);
        continue;
      }
      err = dir.remove(path, /*directory=*/false);
      if (err.failed()) return err;
    }
  }
  for (size_t i = dirs.size(); i-- > 0;) {
    Error err = dir.remove(dirs[i], /*directory=*/true);
    if (err.failed()) return err;
  }
  return Error();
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
    roots = std::exchange(roots_, {});
    made_.clear();
  }
  if (roots.empty()) return Error();
  BeneathDir dir;
  Error err = BeneathDir::open(destDir, Resolve::kKernel, dir);
  for (size_t i = 0; err.ok() && i < roots.size(); ++i) {
    const Entry& root = roots[i];
    if (dir.isMissing(root.rel)) continue;
    err = root.directory ? removeTree(dir, root.rel)
                         : dir.remove(root.rel, /*directory=*/false);
  }
  return err;
}

}  // namespace prebake
