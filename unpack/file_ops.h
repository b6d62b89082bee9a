// File system steps shared by the download, the extraction and the layout of
// a server: directory creation with parents, opening what was inspected
// first, sorted listings, the process's file-creation mask, and (through
// common/fd_io.h) whole writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace prebake {

// Creates path and its missing parents with the given mode (narrowed by the
// umask), one level after another. A directory that exists already, or that
// another thread creates at the same moment, is success. The cause names the
// mkdir that failed.
Error makeDirs(const std::string& path, mode_t mode);

// Refusals of what openInspected finds at a name, given beside errno values.
inline constexpr int kNotRegularFile = -1001;
inline constexpr int kOtherHardLinks = -1002;

// Opens name inside dirFd (AT_FDCWD: a path as it stands) with flags, having
// looked at it first without following a link: only a directory, or a
// regular file that no other name shares, is ever opened, and without
// blocking, so that a FIFO, socket or device left there is never opened and
// a write cannot reach another name through a hard link. A link there gives
// ELOOP, anything else kNotRegularFile or kOtherHardLinks. With O_CREAT a
// missing file is created with mode; O_TRUNC empties the file only once it
// has passed. Returns 0 or the errno or refusal; created, when given, tells
// whether the file was made by this call (its mode is then the creation's).
int openInspected(int dirFd, const std::string& name, int flags, mode_t mode,
                  UniqueFd& out, bool* created = nullptr);

// The cause of a failed call that follows no link, as sysCause gives it,
// except that ELOOP, a link met where none is followed, reads "a symbolic
// link is in the way", and the refusals of openInspected read "not a regular
// file" and "the file has other hard links".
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
