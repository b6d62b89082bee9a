// Removing what an earlier attempt left in a commit server directory (a
// partial archive, a tree unpacked from an archive that was never laid out
// or was refused), so that what is unpacked next holds only its archive's
// members. Everything goes through the directory's no-follow access: a link
// left there is removed, never followed.
#pragma once

#include <string>

#include "common/error.h"
#include "unpack/beneath.h"

namespace prebake {

// Removes every entry of the commit server directory except keep (empty:
// remove all), each as itself: a symbolic link or special file is removed,
// not followed; a directory with its whole tree, never following a link.
// Prints "Removed leftover <name> at commit <commit>" once per entry removed
// (<commit> as the other lines print it; a name that is not printable text
// quoted).
Error removeLeftovers(const BeneathDir& commitDir, const std::string& keep,
                      const std::string& commitHash);

}  // namespace prebake
