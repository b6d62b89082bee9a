// BeneathDir: the files and directories below one directory (a commit server
// directory), reached from a descriptor of it without following a symbolic
// link anywhere below it, so that a link left inside the tree cannot carry a
// write or a mode change out of it. The kernel resolves a path in one call
// where it can (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where it
// cannot (kernels before 5.6, seccomp profiles that refuse the call) the path
// is walked one component at a time with O_NOFOLLOW. Links on the way to the
// directory itself are the user's choice and are followed.
//
// What a path names is looked at before it is opened for anything else:
// only a directory, or a regular file that no other name shares, is opened,
// and never in a way that blocks, so that a hard link, FIFO, socket or
// device left in the tree is neither written, chmodded nor opened.
//
// Paths given to it are relative and clean, as joinPath makes them; "." is
// the directory itself. Causes read "<call> <full path>: <reason>", and a
// link met on the way reads "a symbolic link is in the way"; what fails the
// look reads "not a regular file" or "the file has other hard links".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "unpack/file_ops.h"

namespace prebake {

// How paths below the directory are resolved: by the kernel where it can
// (walking where it cannot), or always by the component walk.
enum class Resolve { kKernel, kWalk };

class BeneathDir {
 public:
  // Opens dir; failure has the cause "open <dir>: <reason>".
  static Error open(const std::string& dir, Resolve how, BeneathDir& out);

  bool isOpen() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // Creates rel and its missing parents with mode (narrowed by the umask),
  // one level after another. A directory already there is success.
  Error makeDirs(const std::string& rel, mode_t mode) const;

  // Opens rel with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added); mode
  // applies when O_CREAT creates the file, and O_TRUNC empties it only once
  // it has passed the look. created, when given, tells whether the file
  // was made by this call.
  Error openFile(const std::string& rel, int flags, mode_t mode, UniqueFd& out,
                 bool* created = nullptr) const;

  // Sets the mode of rel itself, exactly (no umask); only a directory or a
  // file of one name is changed. A directory or file that has the mode
  // already is left as it is, whatever its links. The cause names the step
  // as chmod.
  Error setMode(const std::string& rel, mode_t mode) const;

  // The status of rel itself (a link is reported, not followed).
  Error status(const std::string& rel, struct stat& st) const;

  // The entries of directory rel, sorted by name, as listDir gives them.
  Error listDir(const std::string& rel, std::vector<DirEntry>& entries) const;

  // A path descriptor of the directory that holds rel, with rel's last
  // component in name, for calls made at that name (link, rename). The cause
  // names the step as open.
  Error openParentOf(const std::string& rel, UniqueFd& dir,
                     std::string& name) const;

  // Whether nothing is at rel: it, or a directory on the way, is missing.
  bool isMissing(const std::string& rel) const;

  // Removes rel itself, an empty directory when directory is set; a link
  // there is removed, not followed. A missing rel is success. The cause
  // names the step as unlink or rmdir.
  Error remove(const std::string& rel, bool directory) const;

  // Removes rel as what it is: a link or any file other than a directory
  // is removed itself, a directory with everything in it (listed from the
  // top, then removed from the bottom up), never following a link. A
  // missing rel is success. The cause names the step as lstat, open,
  // unlink or rmdir.
  Error removeTree(const std::string& rel) const;

 private:
  int openParent(const std::string& rel, bool create, mode_t mode,
                 UniqueFd& out) const;
  int openLast(const std::string& rel, int flags, mode_t mode, UniqueFd& out,
               bool* created = nullptr) const;
  Error fail(const char* call, const std::string& rel, int err) const;

  UniqueFd fd_;
  std::string path_;
  Resolve how_ = Resolve::kKernel;
};

}  // namespace prebake
