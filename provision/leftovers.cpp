/*
 * Empties a commit directory but for one name, working from a listing finished before the first
 * removal; the first failure ends it, with earlier removals already done and printed.
 */
#include "provision/leftovers.h"

#include <vector>

#include "common/console.h"
#include "common/quote.h"

namespace prebake {

Error removeLeftovers(const BeneathDir& commitDir, const std::string& keep,
                      const std::string& commitHash) {
  std::vector<DirEntry> entries;
  Error err = commitDir.listDir(".", entries);
  if (err.failed()) return err.wrap("error reading directory");
  for (const DirEntry& entry : entries) {
    // The whole name must match: with keep "server", an entry "server.tmp" is still removed.
    if (entry.name == keep) continue;
    err = commitDir.removeTree(entry.name);
    if (err.failed()) return err.wrap("error removing a leftover");
    writeOut("Removed leftover " + quotedUnlessPrintable(entry.name) +
             " at commit " + commitHash + "\n");
  }
  return Error();
}

}  // namespace prebake
