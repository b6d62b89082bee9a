#include "unpack/file_ops.h"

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

// Static initialization runs before main starts any thread, so reading the
// mask by setting it back cannot race another thread's file creation.
const mode_t startMask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

}  // namespace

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
  if (err != ELOOP) return sysCause(call, path, err);
  return std::string(call) + " " + path + ": a symbolic link is in the way";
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
