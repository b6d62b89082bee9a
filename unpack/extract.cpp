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
#include "unpack/shared_files.h"
#include "unpack/tar_stream.h"

namespace prebake {

namespace {

// The destination, opened when the first member needs it, so that a missing
// one fails on that member like any other creation there.
struct Dest {
  std::string root;
  BeneathDir dir;
  CreationLog* log = nullptr;        // Hears of every creation, when set.
  ServerDigests* digests = nullptr;  // Takes the files' digests, when set.

  Error open() {
    if (dir.isOpen()) return Error();
    return BeneathDir::open(root, Resolve::kKernel, dir);
  }
};

// A regular file that stored any execute bit stays runnable by its owner;
// everything else that becomes a file, links and devices included, is data.
// The tar reader takes unknown type flags for regular files as well, so the
// flag itself decides where it is known: only 0, NUL, 7 and GNU's sparse S
// are regular. A sparse map comes only with a regular member; an old GNU
// one of more than four pieces goes on in extension blocks, and the block
// read last is then one of those, not the header, so its "flag" says
// nothing.
mode_t fileMode(archive_entry* entry, int flag) {
  const bool knownRegular = flag < 0 || flag == '0' || flag == '\0' ||
                            flag == '7' || flag == 'S' ||
                            archive_entry_sparse_count(entry) > 0;
  const bool regular = archive_entry_filetype(entry) == AE_IFREG &&
                       archive_entry_hardlink(entry) == nullptr && knownRegular;
  return regular && (archive_entry_perm(entry) & 0111) != 0 ? 0700 : 0600;
}

// Opens the file at rel for the member's data, with its mode set even when
// an earlier member of the same name made the file.
Error openForData(Dest& dest, const std::string& rel, const std::string& target,
                  mode_t mode, UniqueFd& out) {
  const std::string context = "error creating file " + target;
  bool created = false;
  // O_NONBLOCK: a FIFO left at the path fails instead of waiting. What the
  // path already holds is emptied only when the look found a file of this
  // tree alone: a hard link would carry the data to another name.
  Error err = dest.dir.openFile(rel, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK,
                                mode, out, &created);
  if (err.failed()) return err.wrap(context);
  // A new file has its mode from its creation, narrowed by the umask as
  // fchmod below narrows it; only a file that was there needs the call.
  if (!created && ::fchmod(out.get(), mode & ~creationMask()) != 0) {
    return Error::fail(context + ": " + sysCause("fchmod", target, errno));
  }
  return Error();
}

// The destination open and the creation at rel noted, as before any
// creation there.
Error prepareCreation(Dest& dest, const std::string& rel,
                      const std::string& target) {
  Error err = dest.open();
  if (err.failed()) return err.wrap("error creating file " + target);
  if (dest.log != nullptr) dest.log->noteFile(dest.dir, rel);
  return Error();
}

// The mode the file at rel, created with mode, has once laid out.
mode_t laidOut(const ServerDigests& digests, const std::string& rel,
               mode_t mode) {
  return digests.index() != nullptr ? digests.index()->laidOutMode(rel, mode)
                                    : mode & ~creationMask();
}

// Copies the member's data to out, hashing it when it is large enough to
// be linked to another server's copy.
Error copyDigested(TarStream& tar, archive_entry* entry, ServerDigests& digests,
                   const std::string& rel, const std::string& target,
                   mode_t mode, int out) {
  const la_int64_t size = archive_entry_size(entry);
  if (size < static_cast<la_int64_t>(kDedupMinSize)) {
    return tar.copyData(out, target);
  }
  ContentHasher hasher;
  Error err = tar.copyData(out, target, &hasher);
  const uint64_t bytes = static_cast<uint64_t>(size);
  if (err.ok() && hasher.covers(bytes)) {
    digests.note(rel, bytes, hasher.digest(), laidOut(digests, rel, mode));
  }
  return err;
}

// Writes the member through the run's shared files for it: rel becomes a
// link to one, or a file of its own when its bytes differ.
Error writeShared(TarStream& tar, Dest& dest, DedupIndex& index,
                  const std::string& rel, const std::string& target,
                  mode_t mode, uint64_t size) {
  const mode_t laidOutMode = index.laidOutMode(rel, mode);
  SharedMember member(
      index.sharedFiles(), dest.dir, rel, target, size, laidOutMode,
      [&](UniqueFd& out) { return openForData(dest, rel, target, mode, out); });
  Error err = tar.copyData(member, target);
  if (member.creation().failed()) return member.creation();
  if (err.failed()) return err;
  const FileId shared = member.linked() ? member.linkedFile() : FileId();
  ContentDigest digest;
  if (member.digest(digest)) {
    dest.digests->note(rel, size, digest, laidOutMode, shared);
  } else if (member.linked()) {
    dest.digests->noteShared(rel, member.linkedTo(), size, shared);
  }
  return Error();
}

// Copies the current member's data into a fresh file at target.
Error writeFile(TarStream& tar, archive_entry* entry, Dest& dest,
                const std::string& rel, const std::string& target,
                mode_t mode) {
  Error err = prepareCreation(dest, rel, target);
  if (err.failed()) return err;
  ServerDigests* digests = dest.digests;
  if (digests != nullptr && digests->forget(rel)) {
    // An earlier member of this name became a name of a shared file: this
    // one gets a file of its own.
    err = dest.dir.remove(rel, /*directory=*/false);
    if (err.failed()) return err.wrap("error creating file " + target);
  }
  DedupIndex* index = digests != nullptr ? digests->index() : nullptr;
  const la_int64_t size = archive_entry_size(entry);
  if (index != nullptr && size >= static_cast<la_int64_t>(kDedupMinSize) &&
      index->sharedFiles().usable()) {
    return writeShared(tar, dest, *index, rel, target, mode,
                       static_cast<uint64_t>(size));
  }
  UniqueFd out;
  err = openForData(dest, rel, target, mode, out);
  if (err.failed()) return err;
  if (digests == nullptr) return tar.copyData(out.get(), target);
  return copyDigested(tar, entry, *digests, rel, target, mode, out.get());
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

Error extractMember(TarStream& tar, archive_entry* entry, Dest& dest) {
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
    return writeFile(tar, entry, dest, rel, target,
                     fileMode(entry, tar.typeFlag()));
  }
  err = dest.open();
  if (err.ok() && dest.log != nullptr) dest.log->noteDirs(dest.dir, rel);
  if (err.ok()) err = dest.dir.makeDirs(rel, 0700);
  return err.wrap("error creating directory " + target);
}

Error extractStream(GzipReader& gzip, const std::string& root, CreationLog* log,
                    ServerDigests* digests) {
  Dest dest{root, BeneathDir(), log, digests};
  TarStream tar(gzip);
  Error err = tar.open();
  for (bool more = err.ok(); more;) {
    archive_entry* entry = nullptr;
    err = tar.next(entry, more);
    if (err.ok() && more) err = extractMember(tar, entry, dest);
    if (err.failed()) return err;
  }
  return err;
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
                       CreationLog* log, ServerDigests* digests) {
  std::unique_ptr<GzipReader> gzip;
  Error err = newGzipReader(source, gzip);
  if (err.failed()) return err.wrap("error creating gzip reader");
  gzip = prefetching(std::move(gzip), TarStream::kBlockSize);
  return extractStream(*gzip, cleanPath(destDir), log, digests);
}

}  // namespace prebake
