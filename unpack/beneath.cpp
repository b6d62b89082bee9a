#include "unpack/beneath.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "common/path.h"

namespace prebake {

namespace {

// Set once openat2 has turned out to be missing or refused, so that later
// paths go straight to the walk.
std::atomic<bool> openat2Unavailable{false};

// What openat2 gives when the call itself is not there: ENOSYS before Linux
// 5.6 and under most seccomp profiles, EPERM under some.
bool callUnavailable(int err) { return err == ENOSYS || err == EPERM; }

// Opens rel below dirFd with no link anywhere on the way. Returns 0 or the
// errno; a link met gives ELOOP.
int openat2NoLinks(int dirFd, const std::string& rel, int flags, mode_t mode,
                   UniqueFd& out) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int tries = 0;; ++tries) {
    // The kernel's number: C libraries before glibc 2.32 have no SYS_ name.
    const long fd =
        ::syscall(__NR_openat2, dirFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out.reset(static_cast<int>(fd));
      return 0;
    }
    // EAGAIN: a rename elsewhere raced the lookup, which may be retried.
    if ((errno != EINTR && errno != EAGAIN) || tries >= 100) return errno;
  }
}

bool isLinkAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

// Opens the directory name inside dirFd, never through a link, making it
// first when create is set and it is missing. Returns 0 or the errno.
int stepInto(int dirFd, const std::string& name, bool create, mode_t mode,
             UniqueFd& out) {
  for (bool made = false;; made = true) {
    const int fd = ::openat(dirFd, name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    const int err = errno;
    // O_DIRECTORY reports a link as "not a directory".
    if (err == ENOTDIR && isLinkAt(dirFd, name)) return ELOOP;
    if (err != ENOENT || !create || made) return err;
    if (::mkdirat(dirFd, name.c_str(), mode) != 0 && errno != EEXIST) {
      return errno;
    }
  }
}

// Opens directory rel below dirFd one component at a time, holding at most
// two descriptors however deep it goes.
int walk(int dirFd, std::string_view rel, bool create, mode_t mode,
         UniqueFd& out) {
  UniqueFd cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return errno;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(pos, end - pos));
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    UniqueFd next;
    const int err = stepInto(cur.get(), name, create, mode, next);
    if (err != 0) return err;
    cur = std::move(next);
  }
  out = std::move(cur);
  return 0;
}

// "a/b/c" gives {"a/b", "c"}, "c" gives {".", "c"}.
std::pair<std::string, std::string> splitLast(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Makes the directory name inside dirFd; one already there is success when
// it is a directory and not a link.
int makeLast(int dirFd, const std::string& name, mode_t mode) {
  if (::mkdirat(dirFd, name.c_str(), mode) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entries of an open directory, which it takes over.
int readEntries(UniqueFd dir, std::vector<DirEntry>& entries) {
  std::unique_ptr<DIR, DirClose> d(::fdopendir(dir.get()));
  if (!d) return errno;
  dir.release();
  entries.clear();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, e->d_type == DT_DIR};
    struct stat st;
    if (e->d_type == DT_UNKNOWN &&
        ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.isDirectory = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  if (errno != 0) return errno;
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return 0;
}

}  // namespace

Error BeneathDir::open(const std::string& dir, Resolve how, BeneathDir& out) {
  out.fd_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd_.valid()) return Error::fail(sysCause("open", dir, errno));
  out.path_ = dir;
  out.how_ = how;
  return Error();
}

Error BeneathDir::makeDirs(const std::string& rel, mode_t mode) const {
  if (rel == ".") return Error();
  const auto [parent, name] = splitLast(rel);
  UniqueFd dir;
  int err = openParent(parent, /*create=*/true, mode, dir);
  if (err == 0) err = makeLast(dir.get(), name, mode);
  return err == 0 ? Error() : fail("mkdir", rel, err);
}

Error BeneathDir::openFile(const std::string& rel, int flags, mode_t mode,
                           UniqueFd& out, bool* created) const {
  const int err = openLast(rel, flags, mode, out, created);
  return err == 0 ? Error() : fail("open", rel, err);
}

Error BeneathDir::setMode(const std::string& rel, mode_t mode) const {
  // A file or directory that has the mode already needs no change, so
  // nothing can reach another name of it: it is not refused for its links.
  struct stat st;
  if (status(rel, st).ok() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
      (st.st_mode & 07777) == mode) {
    return Error();
  }
  // A descriptor of the file itself, so that the mode cannot land on what a
  // link names, nor on another name of a hard-linked file.
  UniqueFd file;
  int err = openLast(rel, O_RDONLY, 0, file);
  if (err == 0 && ::fchmod(file.get(), mode) != 0) err = errno;
  return err == 0 ? Error() : fail("chmod", rel, err);
}

Error BeneathDir::status(const std::string& rel, struct stat& st) const {
  const auto [parent, name] = splitLast(rel);
  UniqueFd dir;
  int err = openParent(parent, /*create=*/false, 0, dir);
  if (err == 0 &&
      ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  }
  return err == 0 ? Error() : fail("lstat", rel, err);
}

Error BeneathDir::listDir(const std::string& rel,
                          std::vector<DirEntry>& entries) const {
  UniqueFd dir;
  int err = openLast(rel, O_RDONLY | O_DIRECTORY, 0, dir);
  if (err == 0) err = readEntries(std::move(dir), entries);
  return err == 0 ? Error() : fail("open", rel, err);
}

Error BeneathDir::openParentOf(const std::string& rel, UniqueFd& dir,
                               std::string& name) const {
  const auto [parent, last] = splitLast(rel);
  const int err = openParent(parent, /*create=*/false, 0, dir);
  if (err != 0) return fail("open", parent, err);
  name = last;
  return Error();
}

bool BeneathDir::isMissing(const std::string& rel) const {
  const auto [parent, name] = splitLast(rel);
  UniqueFd dir;
  int err = openParent(parent, /*create=*/false, 0, dir);
  struct stat st;
  if (err == 0 &&
      ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  }
  return err == ENOENT;
}

Error BeneathDir::remove(const std::string& rel, bool directory) const {
  const auto [parent, name] = splitLast(rel);
  UniqueFd dir;
  int err = openParent(parent, /*create=*/false, 0, dir);
  if (err == 0 &&
      ::unlinkat(dir.get(), name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    err = errno;
  }
  if (err == 0 || err == ENOENT) return Error();
  return fail(directory ? "rmdir" : "unlink", rel, err);
}

Error BeneathDir::removeTree(const std::string& rel) const {
  struct stat st;
  if (isMissing(rel)) return Error();
  Error err = status(rel, st);
  if (err.failed()) return err;
  if (!S_ISDIR(st.st_mode)) return remove(rel, /*directory=*/false);
  std::vector<std::string> dirs = {rel};
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::vector<DirEntry> entries;
    err = listDir(dirs[i], entries);
    if (err.failed()) return err;
    for (const DirEntry& entry : entries) {
      const std::string path = dirs[i] + "/" + entry.name;
      if (entry.isDirectory) {
        dirs.push_back(path);
        continue;
      }
      err = remove(path, /*directory=*/false);
      if (err.failed()) return err;
    }
  }
  for (size_t i = dirs.size(); i-- > 0;) {
    err = remove(dirs[i], /*directory=*/true);
    if (err.failed()) return err;
  }
  return Error();
}

// Opens directory rel as a path descriptor; with create, missing levels are
// made with mode on the way.
int BeneathDir::openParent(const std::string& rel, bool create, mode_t mode,
                           UniqueFd& out) const {
  if (how_ == Resolve::kKernel && !openat2Unavailable.load()) {
    const int err =
        openat2NoLinks(fd_.get(), rel, O_PATH | O_DIRECTORY, 0, out);
    if (callUnavailable(err)) {
      openat2Unavailable.store(true);
    } else if (err != ENOENT || !create) {
      return err;
    }
  }
  return walk(fd_.get(), rel, create, mode, out);
}

// Opens rel itself with flags once its parent is reached and what rel names
// has passed inspection (openInspected).
int BeneathDir::openLast(const std::string& rel, int flags, mode_t mode,
                         UniqueFd& out, bool* created) const {
  const auto [parent, name] = splitLast(rel);
  UniqueFd dir;
  const int err = openParent(parent, /*create=*/false, 0, dir);
  if (err != 0) return err;
  return openInspected(dir.get(), name, flags, mode, out, created);
}

Error BeneathDir::fail(const char* call, const std::string& rel,
                       int err) const {
  return Error::fail(noFollowCause(call, joinPath({path_, rel}), err));
}

}  // namespace prebake
