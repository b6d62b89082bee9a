#include "unpack/dedup_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/fd_io.h"
#include "common/number_setting.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "unpack/beneath.h"
#include "unpack/file_ops.h"

namespace prebake {

ServerDigests::ServerDigests(DedupIndex* index) : index_(index) {
  if (index_ == nullptr) own_ = std::make_unique<PathPool>();
}

ServerDigests::~ServerDigests() = default;

PathPool& ServerDigests::paths() {
  return index_ != nullptr ? index_->paths() : *own_;
}

void ServerDigests::clear() {
  files_.clear();
  shared_.clear();
  top_ = nullptr;
}

bool ServerDigests::forget(const std::string& rel) {
  // A path the pool has never held was never noted.
  const std::string* path = paths().find(rel);
  if (path == nullptr) return false;
  const auto file = files_.find(path);
  bool shared = false;
  if (file != files_.end()) {
    shared = file->second.shared.ino != 0;
    files_.erase(file);
  }
  return shared_.erase(path) > 0 || shared;
}

void ServerDigests::note(const std::string& rel, uint64_t size,
                         ContentDigest digest, unsigned mode, FileId shared) {
  files_[paths().intern(rel)] = File{size, digest, mode, shared};
}

void ServerDigests::noteShared(const std::string& rel,
                               const std::string* linkedTo, uint64_t size,
                               FileId file) {
  shared_[paths().intern(rel)] = Shared{linkedTo, size, file};
}

void ServerDigests::renameTop(const std::string& top) {
  top_ = paths().intern(top);
}

mode_t DedupIndex::laidOutMode(const std::string& rel, mode_t mode) const {
  return laidOutMode_ ? laidOutMode_(rel, mode) : mode & ~creationMask();
}

Error parseDedupSetting(const char* value, bool& on) {
  return parseSwitchSetting("VSCODE_PREBAKE_DEDUP", value, on);
}

namespace {

// One name reached below a commit server directory: the directory that
// holds it, the last component, and what was found there.
struct Place {
  UniqueFd parent;
  std::string name;
  struct stat st;
};

// Finds rel below dir; false unless it is a regular file.
bool findFile(const BeneathDir& dir, const std::string& rel, Place& out) {
  if (dir.openParentOf(rel, out.parent, out.name).failed()) return false;
  return ::fstatat(out.parent.get(), out.name.c_str(), &out.st,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(out.st.st_mode);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileId idOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// Opens the regular file found at place for reading, the very one looked
// at. Reading cannot change a file, so its other names do not matter.
bool openFound(const Place& place, UniqueFd& out) {
  out.reset(::openat(place.parent.get(), place.name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  return out.valid() && ::fstat(out.get(), &st) == 0 && sameFile(st, place.st);
}

// Whether the two files hold the same bytes, read to their ends.
bool sameBytes(const Place& a, const Place& b) {
  UniqueFd fa;
  UniqueFd fb;
  if (!openFound(a, fa) || !openFound(b, fb)) return false;
  constexpr size_t kChunk = 256 * 1024;
  std::vector<char> bufA(kChunk);
  std::vector<char> bufB(kChunk);
  for (uint64_t at = 0;; at += kChunk) {
    const ssize_t na = readFullAt(fa.get(), bufA.data(), kChunk, at);
    const ssize_t nb = readFullAt(fb.get(), bufB.data(), kChunk, at);
    if (na < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(bufA.data(), bufB.data(), static_cast<size_t>(na)) != 0) {
      return false;
    }
  }
}

// Replaces the file at to by a hard link to from: linked at a temporary
// name beside it, then renamed over it. Returns true when it was replaced;
// false, with the file kept, when the link could not be made. A failure is
// a temporary name left behind.
bool replaceByLink(const Place& from, const Place& to, const BeneathDir& dir,
                   const std::string& rel, Error& err) {
  const std::string temp = "." + to.name + ".prebake-link";
  // linkat without AT_SYMLINK_FOLLOW links the name itself, never what a
  // link there points to; EMLINK, ENOSPC and the like keep the file.
  if (::linkat(from.parent.get(), from.name.c_str(), to.parent.get(),
               temp.c_str(), 0) != 0) {
    return false;
  }
  // The new name must be the file compared, and the old one still the
  // file that was compared with it.
  struct stat made;
  struct stat still;
  const bool same = ::fstatat(to.parent.get(), temp.c_str(), &made,
                              AT_SYMLINK_NOFOLLOW) == 0 &&
                    sameFile(made, from.st) &&
                    ::fstatat(to.parent.get(), to.name.c_str(), &still,
                              AT_SYMLINK_NOFOLLOW) == 0 &&
                    sameFile(still, to.st);
  if (same && ::renameat(to.parent.get(), temp.c_str(), to.parent.get(),
                         to.name.c_str()) == 0) {
    return true;
  }
  if (::unlinkat(to.parent.get(), temp.c_str(), 0) != 0 && errno != ENOENT) {
    err = Error::fail(
        "error linking identical files: " +
        sysCause("unlink", joinPath({dir.path(), rel, "..", temp}), errno));
  }
  return false;
}

// A size for the summary line: bytes below 1 KiB, else KiB, MiB or GiB with
// one decimal.
std::string humanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// The canonical file, when it is still a regular file of the size and mode
// it was noted with.
bool findCanonical(const std::string& serverDir, const std::string& rel,
                   uint64_t size, unsigned mode, BeneathDir& dir, Place& out) {
  return BeneathDir::open(serverDir, Resolve::kKernel, dir).ok() &&
         findFile(dir, rel, out) &&
         static_cast<uint64_t>(out.st.st_size) == size &&
         (out.st.st_mode & 07777) == mode;
}

}  // namespace

std::optional<DedupIndex::Canonical> DedupIndex::claim(
    const Key& key, const Canonical& noted) {
  std::lock_guard lock(mu_);
  const auto [it, added] = files_.try_emplace(key, noted);
  if (added) return std::nullopt;
  return it->second;
}

size_t DedupIndex::FileIdHash::operator()(const FileId& id) const {
  return std::hash<ino_t>()(id.ino) ^ (std::hash<dev_t>()(id.dev) << 1);
}

// Each name of a file beyond its first is one link, saving the file's size.
void DedupIndex::addName(FileId file, uint64_t size,
                         const std::string* server) {
  if (file.ino == 0) return;
  std::vector<const std::string*>& servers = names_[file];
  servers.push_back(server);
  if (servers.size() < 2) return;
  ++linked_;
  saved_ += size;
}

void DedupIndex::dropName(FileId file, uint64_t size,
                          const std::string* server) {
  const auto it = names_.find(file);
  if (it == names_.end()) return;
  std::vector<const std::string*>& servers = it->second;
  const auto at = std::find(servers.begin(), servers.end(), server);
  if (at == servers.end()) return;
  servers.erase(at);
  if (servers.empty()) {
    names_.erase(it);
    return;
  }
  --linked_;
  saved_ -= size;
}

void DedupIndex::countLink(FileId replaced, FileId file,
                           const std::string* firstServer,
                           const std::string* server, uint64_t size) {
  std::lock_guard lock(mu_);
  dropName(replaced, size, server);
  // A file of its own until now: its one name is the first.
  if (!names_.contains(file)) addName(file, size, firstServer);
  addName(file, size, server);
}

// The file at rel below dir becomes a link to canonical, when both are
// still what was noted and hold the same bytes. Fails only when a
// temporary name cannot be taken back.
Error DedupIndex::linkTo(const Canonical& canonical, const BeneathDir& dir,
                         const std::string* server, const std::string& rel,
                         const ServerDigests::File& file) {
  // Only a file of one name, or a shared file, whose every name is the
  // run's, has a name replaced.
  Place here;
  if (!findFile(dir, rel, here) ||
      (here.st.st_nlink != 1 && idOf(here.st) != file.shared) ||
      static_cast<uint64_t>(here.st.st_size) != file.size ||
      (here.st.st_mode & 07777) != file.mode) {
    return Error();
  }
  BeneathDir earlier;
  Place there;
  if (!findCanonical(*canonical.serverDir,
                     withTop(*canonical.rel, canonical.top), file.size,
                     file.mode, earlier, there) ||
      !sameBytes(there, here)) {
    return Error();
  }
  Error err;
  if (replaceByLink(there, here, dir, rel, err)) {
    countLink(idOf(here.st), idOf(there.st), canonical.serverDir, server,
              file.size);
  }
  return err;
}

Error DedupIndex::linkServer(const std::string& commitServerDir,
                             const ServerDigests& digests) {
  const std::string* server = paths().intern(commitServerDir);
  {
    std::lock_guard lock(mu_);
    ++laidOut_;
    for (const auto& [rel, shared] : digests.shared()) {
      addName(shared.file, shared.size, server);
    }
    for (const auto& [rel, file] : digests.files()) {
      addName(file.shared, file.size, server);
    }
  }
  BeneathDir dir;
  Error err = BeneathDir::open(commitServerDir, Resolve::kKernel, dir);
  if (err.failed()) return err.wrap("error linking identical files");
  // A canonical file's paths outlive the digests: they are the index's.
  const bool ours = digests.index() == this;
  const auto held = [&](const std::string* path) {
    return ours || path == nullptr ? path : paths().intern(*path);
  };
  const std::string* top = held(digests.top());
  for (const auto& [noted, file] : digests.files()) {
    if (file.size < kDedupMinSize) continue;
    const std::string rel = digests.path(noted);
    if (rel.empty()) continue;
    // The first file to get here is the one every later file of the same
    // contents becomes a name of: at any path, in any server, its own
    // included, and names of shared files too. So the files of one
    // contents end as one file, whichever server came first. Files are
    // looked at only once their key has met another one.
    const Key key{file.size, file.digest, file.mode};
    const auto canonical =
        claim(key, Canonical{server, held(noted), top, file.shared});
    if (!canonical ||
        (file.shared.ino != 0 && file.shared == canonical->shared)) {
      continue;
    }
    err = linkTo(*canonical, dir, server, rel, file);
    if (err.failed()) return err;
  }
  return Error();
}

std::string DedupIndex::summaryLine() const {
  std::lock_guard lock(mu_);
  if (linked_ == 0 && laidOut_ < 2) return "";
  std::set<const std::string*> sharing;
  for (const auto& [file, servers] : names_) {
    if (servers.size() > 1) sharing.insert(servers.begin(), servers.end());
  }
  const size_t servers = sharing.size();
  return "Linked " + std::to_string(linked_) + " identical files across " +
         std::to_string(servers) + (servers == 1 ? " server" : " servers") +
         ", saving " + humanSize(saved_) + "\n";
}

}  // namespace prebake
