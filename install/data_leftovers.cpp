#include "install/data_leftovers.h"

#include "common/console.h"
#include "common/path.h"
#include "common/quote.h"
#include "install/child_start.h"
#include "unpack/beneath.h"

namespace prebake {

namespace {

// Below data/: the entries that belong to one machine or are caches, and
// whether one already there is a folder whose new entries go.
struct Kind {
  const char* name;
  bool byEntry;
};
constexpr Kind kKinds[] = {{"machineid", false},
                           {"logs", true},
                           {"CachedProfilesData", false},
                           {"CachedExtensionVSIXs", true}};

// Removes rel below the open .vscode-server and prints its line.
void removeOne(const BeneathDir& dir, const std::string& rel) {
  const std::string shown = quotedUnlessPrintable(joinPath({dir.path(), rel}));
  Error err = dir.removeTree(rel);
  if (err.ok()) {
    writeOut("Removed " + shown + ", left by the extension installs\n");
  } else {
    writeOut("Could not remove " + shown +
             ", left by the extension installs: " + err.message() + "\n");
  }
}

}  // namespace

void DataLeftovers::noteBefore(const std::string& baseDir) {
  entries_.clear();
  std::string home;
  if (absoluteDir(baseDir, home).failed()) home = baseDir;
  vscodeDir_ = joinPath({home, ".vscode-server"});
  BeneathDir dir;
  // Nothing to compare with: nothing will be removed.
  if (BeneathDir::open(vscodeDir_, Resolve::kKernel, dir).failed()) return;
  for (const Kind& kind : kKinds) {
    Entry entry;
    entry.name = kind.name;
    const std::string rel = joinPath({"data", kind.name});
    entry.there = !dir.isMissing(rel);
    std::vector<DirEntry> inside;
    if (entry.there && kind.byEntry && dir.listDir(rel, inside).ok()) {
      entry.listed = true;
      for (const DirEntry& found : inside) entry.inside.insert(found.name);
    }
    entries_.push_back(std::move(entry));
  }
}

void DataLeftovers::removeAdded() const {
  BeneathDir dir;
  if (entries_.empty() ||
      BeneathDir::open(vscodeDir_, Resolve::kKernel, dir).failed()) {
    return;
  }
  for (const Entry& entry : entries_) {
    const std::string rel = joinPath({"data", entry.name});
    if (!entry.there) {
      if (!dir.isMissing(rel)) removeOne(dir, rel);
      continue;
    }
    // A folder that was there keeps what it held; one that could not be
    // listed then is left alone.
    std::vector<DirEntry> now;
    if (!entry.listed || dir.listDir(rel, now).failed()) continue;
    for (const DirEntry& found : now) {
      if (!entry.inside.contains(found.name)) {
        removeOne(dir, joinPath({rel, found.name}));
      }
    }
  }
}

}  // namespace prebake
