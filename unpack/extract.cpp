#include "unpack/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/path.h"
#include "common/quote.h"
#include "common/unique_fd.h"
#include "unpack/beneath.h"
#include "unpack/file_ops.h"
#include "unpack/gzip_reader.h"
#include "unpack/prefetch_reader.h"

namespace prebake {

namespace {

// Decompressed bytes are handed to the tar reader in blocks of this size;
// member data reaches the files in writes of up to this size.
constexpr size_t kBlockSize = 256 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The decompressed stream as the tar reader pulls it. The last header-sized
// piece of the stream before the current block is kept, so that the header
// the reader has just parsed can still be looked at when it began before
// that block, in one earlier block or in several short ones.
struct Feed {
  static constexpr size_t kTail = 512;

  GzipReader* gzip;
  std::vector<char> block;
  la_int64_t start = 0;  // Stream offset of block's first byte.
  size_t size = 0;       // Bytes of block in use.
  char tail[kTail] = {};
  size_t tailSize = 0;  // The tail ends where block starts.

  // The stream's byte at offset, or -1 when it is no longer held.
  int byteAt(la_int64_t offset) const {
    const la_int64_t at = offset - start;
    if (at >= 0 && at < static_cast<la_int64_t>(size)) {
      return static_cast<unsigned char>(block[at]);
    }
    if (at < 0 && -at <= static_cast<la_int64_t>(tailSize)) {
      return static_cast<unsigned char>(tail[tailSize + at]);
    }
    return -1;
  }

  // Before the next block replaces this one: the tail becomes the last
  // kTail bytes of the old tail and this block together.
  void keepTail() {
    if (size >= kTail) {
      std::memcpy(tail, block.data() + size - kTail, kTail);
      tailSize = kTail;
      return;
    }
    const size_t kept = std::min(tailSize, kTail - size);
    std::memmove(tail, tail + tailSize - kept, kept);
    std::memcpy(tail + kept, block.data(), size);
    tailSize = kept + size;
  }
};

la_ssize_t readBlock(archive* a, void* client, const void** buffer) {
  Feed* feed = static_cast<Feed*>(client);
  feed->keepTail();
  feed->start += static_cast<la_int64_t>(feed->size);
  feed->size = 0;
  size_t n = 0;
  Error err = feed->gzip->read(feed->block.data(), feed->block.size(), n);
  if (err.failed()) {
    archive_set_error(a, EIO, "%s", err.message().c_str());
    return -1;
  }
  feed->size = n;
  *buffer = feed->block.data();
  return static_cast<la_ssize_t>(n);
}

// The type flag of the member header just parsed, the last 512-byte block
// the tar reader consumed; -1 when that byte is not held (never, as the
// tail reaches a whole header back).
int typeFlag(archive* a, const Feed& feed) {
  return feed.byteAt(archive_filter_bytes(a, 0) - 512 + 156);
}

std::string archiveCause(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown tar error";
}

// After the tar end marker, reads the gzip stream to its end so that a
// damaged or cut tail fails the extraction.
Error drain(Feed& feed) {
  for (;;) {
    size_t n = 0;
    Error err = feed.gzip->read(feed.block.data(), feed.block.size(), n);
    if (err.failed()) return err.wrap("error reading tar header");
    if (n == 0) return Error();
  }
}

// The destination, opened when the first member needs it, so that a missing
// one fails on that member like any other creation there.
struct Dest {
  std::string root;
  BeneathDir dir;
  CreationLog* log = nullptr;  // Hears of every creation, when set.

  Error open() {
    if (dir.isOpen()) return Error();
    return BeneathDir::open(root, Resolve::kKernel, dir);
  }
};

// A regular file that stored any execute bit stays runnable by its owner;
// everything else that becomes a file, links and devices included, is data.
// The tar reader takes unknown type flags for regular files as well, so the
// flag itself decides where it is known: only 0, NUL and 7 are regular.
mode_t fileMode(archive_entry* entry, int flag) {
  const bool regular = archive_entry_filetype(entry) == AE_IFREG &&
                       archive_entry_hardlink(entry) == nullptr &&
                       (flag < 0 || flag == '0' || flag == '\0' || flag == '7');
  return regular && (archive_entry_perm(entry) & 0111) != 0 ? 0700 : 0600;
}

// Opens the file at rel for the member's data, with its mode set even when
// an earlier member of the same name made the file.
Error createFile(Dest& dest, const std::string& rel, const std::string& target,
                 mode_t mode, UniqueFd& out) {
  const std::string context = "error creating file " + target;
  Error err = dest.open();
  if (err.ok() && dest.log != nullptr) dest.log->noteFile(dest.dir, rel);
  if (err.ok()) {
    // O_NONBLOCK: a FIFO left at the path fails instead of waiting.
    err = dest.dir.openFile(rel, O_WRONLY | O_CREAT | O_NONBLOCK, mode, out);
  }
  if (err.failed()) return err.wrap(context);
  // What the path already holds is replaced only when it is a file of this
  // tree alone: a hard link would carry the data to another name.
  struct stat st;
  if (::fstat(out.get(), &st) != 0) {
    return Error::fail(context + ": " + sysCause("fstat", target, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    return Error::fail(context + ": open " + target + ": " +
                       (S_ISREG(st.st_mode) ? "the file has other hard links"
                                            : "not a regular file"));
  }
  if (st.st_size > 0 && ::ftruncate(out.get(), 0) != 0) {
    return Error::fail(context + ": " + sysCause("truncate", target, errno));
  }
  if (::fchmod(out.get(), mode & ~creationMask()) != 0) {
    return Error::fail(context + ": " + sysCause("fchmod", target, errno));
  }
  return Error();
}

// Copies the current member's data into a fresh file at target.
Error writeFile(archive* a, Dest& dest, const std::string& rel,
                const std::string& target, mode_t mode) {
  UniqueFd out;
  Error err = createFile(dest, rel, target, mode, out);
  if (err.failed()) return err;
  const std::string copyError = "error copying file " + target + ": ";
  la_int64_t pos = 0;
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &data, &size, &offset);
    // Sparse members skip their holes; the file keeps them as holes.
    if (offset > pos && (r == ARCHIVE_EOF || r >= ARCHIVE_WARN)) {
      const bool grown = r == ARCHIVE_EOF
                             ? ::ftruncate(out.get(), offset) == 0
                             : ::lseek(out.get(), offset, SEEK_SET) == offset;
      if (!grown)
        return Error::fail(copyError + sysCause("seek", target, errno));
      pos = offset;
    }
    if (r == ARCHIVE_EOF) return Error();
    if (r < ARCHIVE_WARN) return Error::fail(copyError + archiveCause(a));
    const int werr = writeAll(out.get(), static_cast<const char*>(data), size);
    if (werr != 0)
      return Error::fail(copyError + sysCause("write", target, werr));
    pos += static_cast<la_int64_t>(size);
  }
}

// A name in an error line: quoted, and cut when it is too long to read.
std::string memberName(const std::string& name) {
  constexpr size_t kShown = 100;
  if (name.size() <= kShown) return quoted(name);
  return quoted(name.substr(0, kShown)) + "...";
}

// The target's path below root ("." for root itself); target is within it.
std::string relativeTo(const std::string& root, const std::string& target) {
  if (target == root) return ".";
  if (root == ".") return target;
  return target.substr(root == "/" ? 1 : root.size() + 1);
}

// Members that would land outside root, or whose path no system call could
// take, are refused before anything is created for them.
Error checkMember(const std::string& root, const std::string& name,
                  const std::string& target) {
  const std::string context = "error checking member " + memberName(name);
  if (name.size() >= PATH_MAX || target.size() >= PATH_MAX) {
    return Error::fail(context + ": its path is longer than " +
                       std::to_string(PATH_MAX - 1) + " bytes");
  }
  if (!isWithin(root, target)) {
    return Error::fail(context + ": its path lies outside " + root);
  }
  return Error();
}

Error extractMember(archive* a, archive_entry* entry, int flag, Dest& dest) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
  const std::string name = raw != nullptr ? raw : "";
  // A name too long to check is refused before it is even joined.
  const std::string target =
      name.size() < PATH_MAX ? joinPath({dest.root, name}) : std::string();
  Error err = checkMember(dest.root, name, target);
  if (err.failed()) return err;
  const std::string rel = relativeTo(dest.root, target);
  if (archive_entry_filetype(entry) != AE_IFDIR) {
    return writeFile(a, dest, rel, target, fileMode(entry, flag));
  }
  err = dest.open();
  if (err.ok() && dest.log != nullptr) dest.log->noteDirs(dest.dir, rel);
  if (err.ok()) err = dest.dir.makeDirs(rel, 0700);
  return err.wrap("error creating directory " + target);
}

Error extractStream(GzipReader& gzip, const std::string& root,
                    CreationLog* log) {
  Feed feed{&gzip, std::vector<char>(kBlockSize)};
  Dest dest{root, BeneathDir(), log};
  ArchivePtr a(archive_read_new());
  if (!a) return Error::fail("error reading tar header: out of memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &feed, nullptr, readBlock, nullptr) !=
      ARCHIVE_OK) {
    return Error::fail("error reading tar header: " + archiveCause(a.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return drain(feed);
    // A warning still delivers the member, under its raw name; ARCHIVE_RETRY
    // (a damaged header) and worse end the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Error::fail("error reading tar header: " + archiveCause(a.get()));
    }
    Error err = extractMember(a.get(), entry, typeFlag(a.get(), feed), dest);
    if (err.failed()) return err;
  }
}

}  // namespace

Error extractTarGZ(const std::string& filePath, const std::string& destDir,
                   CreationLog* log) {
  UniqueFd in(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return Error::fail("error opening file: " +
                       sysCause("open", filePath, errno));
  }
  FdSource source(in.get());
  return extractTarGZFrom(source, destDir, log);
}

Error extractTarGZFrom(ByteSource& source, const std::string& destDir,
                       CreationLog* log) {
  std::unique_ptr<GzipReader> gzip;
  Error err = newGzipReader(source, gzip);
  if (err.failed()) return err.wrap("error creating gzip reader");
  gzip = prefetching(std::move(gzip), kBlockSize);
  return extractStream(*gzip, cleanPath(destDir), log);
}

}  // namespace prebake
