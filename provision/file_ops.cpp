/*
 * Creates directories together with their missing parents and lists a directory in name order,
 * turning system failures into Error values.
 */
#include "provision/file_ops.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/path.h"

namespace prebake {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error makeDirs(const std::string& path, mode_t mode) {
  if (isDirectory(path)) return Error();
  // For "/a/b" the parent is "/a". The recursion stops at a directory that exists, or where the
  // parent is the path itself, "." or "..".
  const std::string parent = cleanPath(path + "/..");
  if (parent != path && parent != "." && parent != "..") {
    Error err = makeDirs(parent, mode);
    if (err.failed()) return err;
  }
  if (::mkdir(path.c_str(), mode) == 0) return Error();
  // Saved first, because the stat inside isDirectory can overwrite errno.
  const int saved = errno;
  // Lost a race with another creator, or the path is "." or "/".
  if (saved == EEXIST && isDirectory(path)) return Error();
  return Error::fail(sysCause("mkdir", path, saved));
}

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
    // The link itself is examined, so a link to a directory counts as no directory; an entry whose
    // status fails does too.
    entry.isDirectory =
        it->symlink_status(kindEc).type() == fs::file_type::directory;
    entries.push_back(std::move(entry));
    it.increment(ec);
  }
  if (ec) return Error::fail(sysCause("open", dir, ec));
  // Directory iteration has no specified order; sorting makes the result repeatable.
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return Error();
}

}  // namespace prebake
