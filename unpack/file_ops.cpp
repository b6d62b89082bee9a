#include "unpack/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/path.h"

namespace prebake {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Static initialization runs before main starts any thread, so reading the
// mask by setting it back cannot race another thread's file creation.
const mode_t startMask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

// 0 when st is what may be opened: a directory, or a regular file of one
// name; otherwise the refusal.
int openableKind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return 0;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  return st.st_nlink > 1 ? kOtherHardLinks : 0;
}

// Looks and opens again when the name changed between the look and the open
// (another process replaced it); a few rounds settle any honest race.
constexpr int kInspectRounds = 8;

// Gives fd, opened with openFlags and O_NONBLOCK, to out, blocking again when
// the caller's flags did not ask otherwise. Returns 0 or the errno.
int passOpened(UniqueFd fd, int flags, int openFlags, UniqueFd& out) {
  if ((flags & O_NONBLOCK) == 0 &&
      ::fcntl(fd.get(), F_SETFL, openFlags & ~O_NONBLOCK) != 0) {
    return errno;
  }
  out = std::move(fd);
  return 0;
}

// A file made new here (O_CREAT | O_EXCL, which never follows a link) is a
// regular file of one name by construction, so it needs no look before or
// after. Returns 0, EEXIST when something is there, or another errno.
int createExclusive(int dirFd, const std::string& name, int flags, mode_t mode,
                    UniqueFd& out) {
  const int openFlags = (flags & ~O_TRUNC) | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (;;) {
    UniqueFd fd(::openat(dirFd, name.c_str(), openFlags | O_NONBLOCK, mode));
    if (!fd.valid() && errno == EINTR) continue;
    if (!fd.valid()) return errno;
    return passOpened(std::move(fd), flags, openFlags, out);
  }
}

// One round of openInspected: -1 means the name changed, look again.
int inspectAndOpen(int dirFd, const std::string& name, int flags, mode_t mode,
                   UniqueFd& out) {
  struct stat seen;
  const bool exists =
      ::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && (errno != ENOENT || (flags & O_CREAT) == 0)) return errno;
  if (exists && openableKind(seen) != 0) return openableKind(seen);
  if (exists && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    return EEXIST;
  }
  // A missing file is made new (O_EXCL), so that nothing that appeared in
  // its place meanwhile is opened instead.
  int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  openFlags = exists ? openFlags & ~(O_CREAT | O_EXCL) : openFlags | O_EXCL;
  UniqueFd fd(::openat(dirFd, name.c_str(), openFlags, mode));
  if (!fd.valid()) {
    const bool changed = errno == EEXIST || (exists && errno == ENOENT);
    return errno == EINTR || changed ? -1 : errno;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (exists && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)) {
    return -1;
  }
  if (openableKind(st) != 0) return openableKind(st);
  if ((flags & O_TRUNC) != 0 && st.st_size > 0 &&
      ::ftruncate(fd.get(), 0) != 0) {
    return errno;
  }
  // What passed may be used as the caller asked, blocking included.
  return passOpened(std::move(fd), flags, openFlags, out);
}

}  // namespace

int openInspected(int dirFd, const std::string& name, int flags, mode_t mode,
                  UniqueFd& out, bool* created) {
  if (created != nullptr) *created = false;
  if ((flags & O_CREAT) != 0) {
    // Most names are new: making the file is then the only call.
    const int err = createExclusive(dirFd, name, flags, mode, out);
    if (err == 0 && created != nullptr) *created = true;
    if (err != EEXIST || (flags & O_EXCL) != 0) return err;
  }
  for (int round = 1;; ++round) {
    const int err = inspectAndOpen(dirFd, name, flags, mode, out);
    if (err != -1) return err;
    if (round == kInspectRounds) return EAGAIN;
  }
}

Error makeDirs(const std::string& path, mode_t mode) {
  // The levels that are missing, the deepest first.
  std::vector<std::string> missing;
  for (std::string level = path; !isDirectory(level);) {
    missing.push_back(level);
    const std::string parent = cleanPath(level + "/..");
    if (parent == level || parent == "." || parent == "..") break;
    level = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    const int saved = errno;
    // Lost a race with another creator, or the path is "." or "/".
    if (saved == EEXIST && isDirectory(*it)) continue;
    return Error::fail(sysCause("mkdir", *it, saved));
  }
  return Error();
}

std::string noFollowCause(std::string_view call, const std::string& path,
                          int err) {
  const char* reason = err == ELOOP ? "a symbolic link is in the way"
                       : err == kNotRegularFile ? "not a regular file"
                       : err == kOtherHardLinks
                           ? "the file has other hard links"
                           : nullptr;
  if (reason == nullptr) return sysCause(call, path, err);
  return std::string(call) + " " + path + ": " + reason;
}

mode_t creationMask() { return startMask; }

Error listDir(const std::string& dir, std::vector<DirEntry>& entries) {
  namespace fs = std::filesystem;
  entries.clear();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  const fs::directory_iterator end;
  while (!ec && it != end) {
    DirEntry entry;
    entry.name = it->path().filename().string();
    std::error_code kindEc;
    entry.isDirectory =
        it->symlink_status(kindEc).type() == fs::file_type::directory;
    entries.push_back(std::move(entry));
    it.increment(ec);
  }
  if (ec) return Error::fail(sysCause("open", dir, ec));
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return Error();
}

}  // namespace prebake
