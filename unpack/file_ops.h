// File system steps shared by the download, the extraction and the layout of
// a server: directory creation with parents, sorted listings, the process's
// file-creation mask, and (through common/fd_io.h) whole writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd_io.h"

namespace prebake {

// Creates path and its missing parents with the given mode (narrowed by the
// umask), one level after another. A directory that exists already, or that
// another thread creates at the same moment, is success. The cause names the
// mkdir that failed.
Error makeDirs(const std::string& path, mode_t mode);

// The cause of a failed call that follows no link, as sysCause gives it,
// except that ELOOP, a link met where none is followed, reads "a symbolic
// link is in the way".
std::string noFollowCause(std::string_view call, const std::string& path,
                          int err);

// The file-creation mask the process started with. It is read once, before
// main, while no other thread can be creating files.
mode_t creationMask();

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // A directory itself, not a link to one.
};

// The entries of dir, without "." and "..", sorted by name. The cause names
// the directory.
Error listDir(const std::string& dir, std::vector<DirEntry>& entries);

}  // namespace prebake
