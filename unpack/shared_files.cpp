#include "unpack/shared_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/fd_io.h"
#include "unpack/file_ops.h"

namespace prebake {

struct SharedFiles::File {
  Key key;
  UniqueFd fd;
  std::mutex mu;          // Guards frontier, the writes at it, and the rest.
  uint64_t frontier = 0;  // Bytes written from the start; never rewritten.
  // Of the bytes up to the frontier, until it is at the end; then digest.
  std::unique_ptr<ContentHasher> hasher = std::make_unique<ContentHasher>();
  bool digested = false;
  ContentDigest digest;
  // The dest of the first extraction that linked it, in paths_.
  const std::string* linker = nullptr;
  dev_t dev = 0;  // The file's identity, once linked.
  ino_t ino = 0;
  bool dead = false;  // It lost every name, and cannot get one again.
  // Guarded by the table's mutex:
  int active = 0;  // Extractions at it.
  bool idle = false;
  std::list<FilePtr>::iterator idlePos;
};

struct SharedMember::Own {
  UniqueFd fd;
  ContentHasher hasher;
  std::unique_ptr<FileSink> sink;
};

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kChooseBy = 4096;

size_t defaultKeepOpen() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur / 4, 4096));
}

char* chunkBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
  return buffer.get();
}

// Whether fd holds data at offset; false as well when it cannot be read.
bool holds(int fd, uint64_t offset, const char* data, size_t size) {
  char* buffer = chunkBuffer();
  while (size > 0) {
    const size_t want = std::min(size, kChunk);
    if (readFullAt(fd, buffer, want, offset) != static_cast<ssize_t>(want) ||
        std::memcmp(buffer, data, want) != 0) {
      return false;
    }
    data += want;
    size -= want;
    offset += want;
  }
  return true;
}

// Copies the first size bytes of in to out at its offset, hashing them.
// Returns 0 or the errno.
int copyStart(int in, int out, uint64_t size, ContentHasher& hasher) {
  char* buffer = chunkBuffer();
  for (uint64_t at = 0; at < size;) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
    const ssize_t got = readFullAt(in, buffer, want, at);
    if (got != static_cast<ssize_t>(want)) return got < 0 ? errno : EIO;
    const int werr = writeAll(out, buffer, want);
    if (werr != 0) return werr;
    hasher.add(static_cast<int64_t>(at), buffer, want);
    at += want;
  }
  return 0;
}

// Gives the file open as fd the name in dir: 0, the errno of a link that
// cannot be made there (the name is taken, another file system, too many
// links), or kNoLinks when no descriptor could be linked (without
// CAP_DAC_READ_SEARCH for AT_EMPTY_PATH, and without /proc; or the file has
// lost every name).
constexpr int kNoLinks = -1;
int linkDescriptor(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  int err = errno;
  if (err != ENOENT && err != EPERM && err != EINVAL) return err;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) ==
      0) {
    return 0;
  }
  err = errno;
  return err == ENOENT || err == EPERM || err == EACCES || err == ENOTDIR
             ? kNoLinks
             : err;
}

// A file with no name yet in dir, with mode exactly; 0 or the errno.
int openUnnamedIn(int dir, mode_t mode, UniqueFd& out) {
  // O_NOATIME: the comparisons' reads need not touch the file's times.
  out.reset(
      ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOATIME, mode));
  if (!out.valid()) return errno;
  // Only a mode the umask narrowed needs setting again.
  if ((mode & creationMask()) != 0 && ::fchmod(out.get(), mode) != 0) {
    const int err = errno;
    out.reset();
    return err;
  }
  return 0;
}

}  // namespace

size_t SharedFiles::KeyHash::operator()(const Key& key) const {
  return std::hash<const std::string*>()(key.member) ^
         (key.size * 0x9e3779b97f4a7c15u);
}

SharedFiles::SharedFiles() : keepOpen_(defaultKeepOpen()) {}

SharedFiles::~SharedFiles() = default;

std::vector<SharedFiles::FilePtr> SharedFiles::candidates(const Key& key) {
  std::lock_guard lock(mu_);
  const auto it = files_.find(key);
  return it != files_.end() ? it->second : std::vector<FilePtr>();
}

void SharedFiles::enter(const FilePtr& file) {
  std::lock_guard lock(mu_);
  if (file->idle) {
    idle_.erase(file->idlePos);
    file->idle = false;
  }
  ++file->active;
}

SharedFiles::FilePtr SharedFiles::make(const Key& key, int dir) {
  auto made = std::make_shared<File>();
  made->key = key;
  const int err = openUnnamedIn(dir, key.mode, made->fd);
  if (err == 0) return made;
  // A file system without O_TMPFILE says so on every member.
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) unusable();
  return nullptr;
}

bool SharedFiles::add(const FilePtr& made, const std::vector<FilePtr>& seen) {
  std::lock_guard lock(mu_);
  std::vector<FilePtr>& contents = files_[made->key];
  if (contents != seen) return false;
  contents.push_back(made);
  made->active = 1;
  return true;
}

void SharedFiles::unlist(const FilePtr& file) {
  if (file->idle) {
    idle_.erase(file->idlePos);
    file->idle = false;
  }
  const auto it = files_.find(file->key);
  if (it == files_.end()) return;
  std::erase(it->second, file);
  if (it->second.empty()) files_.erase(it);
}

void SharedFiles::leave(const FilePtr& file) {
  std::lock_guard lock(mu_);
  if (--file->active > 0) return;
  bool keep;
  {
    std::lock_guard fileLock(file->mu);
    keep = file->linker != nullptr && !file->dead;
  }
  if (!keep) {
    unlist(file);
    return;
  }
  idle_.push_back(file);
  file->idlePos = std::prev(idle_.end());
  file->idle = true;
  // Past the descriptors allowed, the oldest is closed; a later server
  // opens it again by its first name.
  while (idle_.size() > keepOpen_) {
    const FilePtr oldest = idle_.front();
    idle_.pop_front();
    oldest->idle = false;
    std::lock_guard fileLock(oldest->mu);
    oldest->fd.reset();
  }
}

void SharedFiles::movedTop(const std::string& dir, const std::string& top) {
  std::lock_guard lock(topsMu_);
  tops_[dir] = top;
}

// With the file's mutex held: its descriptor, opened again by the name its
// first linker gave it when it was closed. False when it cannot be had now.
bool SharedFiles::reopen(File& file) {
  if (file.fd.valid()) return true;
  std::string rel = *file.key.member;
  bool moved = false;
  {
    std::lock_guard lock(topsMu_);
    const auto it = tops_.find(*file.linker);
    if (it != tops_.end() && rel.find('/') != std::string::npos) {
      rel = withTop(rel, &it->second);
      moved = true;
    }
  }
  BeneathDir dir;
  UniqueFd parent;
  std::string name;
  if (BeneathDir::open(*file.linker, Resolve::kKernel, dir).ok() &&
      dir.openParentOf(rel, parent, name).ok()) {
    UniqueFd fd(::openat(parent.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // An inode number can be reused at once, so what makes the file the
    // same for a link is also its size and mode; its bytes are compared.
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_dev == file.dev &&
        st.st_ino == file.ino && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == file.key.size &&
        (st.st_mode & 07777) == file.key.mode) {
      file.fd = std::move(fd);
      return true;
    }
    // Another file at that name: the first name is gone for good.
    if (fd.valid() || errno != ENOENT) file.dead = true;
  }
  // Not there once its server was laid out: taken back, or moved away.
  if (moved) file.dead = true;
  return false;
}

SharedMember::SharedMember(SharedFiles& files, const BeneathDir& dest,
                           const std::string& rel, const std::string& target,
                           uint64_t size, mode_t mode, OpenOwn openOwn)
    : files_(files),
      dest_(dest),
      key_{files.paths().intern(rel), size, mode},
      target_(target),
      openOwn_(std::move(openOwn)) {}

SharedMember::~SharedMember() {
  if (file_) files_.leave(file_);
}

// The directory that holds rel, opened once for the new file and the link.
bool SharedMember::openParent() {
  return parent_.valid() ||
         dest_.openParentOf(*key_.member, parent_, name_).ok();
}

// Writes a piece at the frontier of file, which this extraction holds.
Error SharedMember::writeAt(SharedFiles::File& file, const char* data,
                            size_t size) {
  const uint64_t at = static_cast<uint64_t>(pos_);
  const int werr = writeAllAt(file.fd.get(), data, size, at);
  if (werr != 0) return Error::fail(sysCause("write", target_, werr));
  file.frontier = at + size;
  ContentHasher& hasher = *file.hasher;
  hasher.add(static_cast<int64_t>(at), data, size);
  if (file.frontier == key_.size) {
    file.digested = hasher.covers(key_.size);
    if (file.digested) file.digest = hasher.digest();
    file.hasher.reset();
  }
  pos_ += static_cast<int64_t>(size);
  return Error();
}

// At the first piece: the shared file whose start agrees with it, else a
// new one that holds it. No file at all when the member has all the
// contents it may, or none can be made: it is then a file of its own.
Error SharedMember::start(const char* data, size_t size) {
  SharedFiles::FilePtr made;
  while (files_.usable()) {
    const std::vector<SharedFiles::FilePtr> files = files_.candidates(key_);
    for (const SharedFiles::FilePtr& file : files) {
      // Entered first, so that it is not closed while it is looked at.
      files_.enter(file);
      bool agrees = false;
      {
        std::lock_guard lock(file->mu);
        // The start says which content it is; a later difference still
        // ends in a file of the member's own. A listed file holds its
        // first piece.
        if (!file->dead && files_.reopen(*file)) {
          const size_t span = static_cast<size_t>(
              std::min<uint64_t>({size, file->frontier, kChooseBy}));
          agrees = holds(file->fd.get(), 0, data, span);
        }
      }
      if (agrees) {
        file_ = file;
        return Error();
      }
      files_.leave(file);
    }
    if (files.size() >= SharedFiles::kContents) break;
    if (!made) {
      if (!openParent()) break;
      made = files_.make(key_, parent_.get());
      if (!made) break;
      Error err = writeAt(*made, data, size);
      pos_ = 0;
      if (err.failed()) return err;
    }
    // Listed only when no other extraction changed the list since the
    // look, as one may have listed this very content: else look again.
    // Once listed, others may write past the first piece at once; this
    // extraction is where its own data is.
    if (files_.add(made, files)) {
      file_ = made;
      pos_ = static_cast<int64_t>(size);
      return Error();
    }
  }
  return Error();
}

Error SharedMember::put(int64_t offset, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  if (!own_ && !file_ && pos_ == 0 && offset == 0) {
    Error err = start(bytes, size);
    if (err.failed()) return err;
    // A new shared file holds the piece already.
    if (file_ && pos_ > 0) return Error();
  }
  if (!own_ && file_ && offset == pos_) return putShared(bytes, size);
  if (!own_) {
    Error err = goOwn();
    if (err.failed()) return err;
  }
  return own_->sink->put(offset, data, size);
}

// Each part of the piece that the shared file holds already is compared
// with it; the rest is written to it, at its frontier, where this
// extraction then is.
Error SharedMember::putShared(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const uint64_t at = static_cast<uint64_t>(pos_);
    uint64_t written;
    {
      std::lock_guard lock(file_->mu);
      written = file_->frontier;
      if (at >= written) return writeAt(*file_, data + done, size - done);
    }
    const size_t span =
        static_cast<size_t>(std::min<uint64_t>(size - done, written - at));
    if (!holds(file_->fd.get(), at, data + done, span)) {
      Error err = goOwn();
      if (err.failed()) return err;
      return own_->sink->put(pos_, data + done, size - done);
    }
    pos_ += static_cast<int64_t>(span);
    done += span;
  }
  return Error();
}

// From here the member has a file of its own, holding what it matched of
// the shared one.
Error SharedMember::goOwn() {
  auto own = std::make_unique<Own>();
  creation_ = openOwn_(own->fd);
  if (creation_.failed()) return creation_;
  if (pos_ > 0) {
    const int err = copyStart(file_->fd.get(), own->fd.get(),
                              static_cast<uint64_t>(pos_), own->hasher);
    if (err != 0) return Error::fail(sysCause("copy", target_, err));
  }
  own->sink =
      std::make_unique<FileSink>(own->fd.get(), target_, &own->hasher, pos_);
  own_ = std::move(own);
  if (file_) files_.leave(file_);
  file_.reset();
  return Error();
}

Error SharedMember::end(int64_t offset) {
  if (!own_ && (offset != pos_ || static_cast<uint64_t>(pos_) != key_.size ||
                !file_ || !link())) {
    Error err = goOwn();
    if (err.failed()) return err;
  }
  return own_ ? own_->sink->end(offset) : Error();
}

bool SharedMember::link() {
  if (!openParent()) return false;
  const int err = linkDescriptor(file_->fd.get(), parent_.get(), name_);
  if (err == kNoLinks) {
    struct stat st;
    std::lock_guard lock(file_->mu);
    if (::fstat(file_->fd.get(), &st) == 0 && st.st_nlink == 0 &&
        file_->linker != nullptr) {
      // Its names were all taken back (a failed attempt), and a file that
      // had names cannot get one again: another takes its place.
      file_->dead = true;
    } else {
      files_.unusable();
    }
  }
  if (err != 0) return false;
  {
    std::lock_guard lock(file_->mu);
    const std::string* dest = files_.paths().intern(dest_.path());
    if (file_->linker == nullptr) {
      // The first name: the one a closed file is opened again by.
      struct stat st;
      if (::fstat(file_->fd.get(), &st) == 0) {
        file_->dev = st.st_dev;
        file_->ino = st.st_ino;
      }
      file_->linker = dest;
    }
    // A retry of the first linker names the file at its first name again:
    // that is no link to another server.
    if (file_->linker != dest) linkedTo_ = file_->linker;
    digest_ = file_->digested;
    digestValue_ = file_->digest;
    linkedFile_ = FileId{file_->dev, file_->ino};
  }
  linked_ = true;
  files_.leave(file_);
  file_.reset();
  return true;
}

bool SharedMember::digest(ContentDigest& out) const {
  if (own_ && own_->hasher.covers(key_.size)) {
    out = own_->hasher.digest();
    return true;
  }
  if (digest_) out = digestValue_;
  return digest_;
}

}  // namespace prebake
