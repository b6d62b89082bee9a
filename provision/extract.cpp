/*
 * Unpacks a gzip-compressed tar into a directory as a stream. Both entry points end in
 * extractStream, where libarchive pulls decompressed blocks through readBlock and each member
 * becomes a directory or a file. readBlock and drain share one Feed, so drain carries on where the
 * tar reader stopped asking. The first error ends the run, and what was written by then stays in
 * the destination for the caller to clear.
 */
#include "provision/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/path.h"
#include "common/quote.h"
#include "common/unique_fd.h"
#include "provision/file_ops.h"
#include "provision/gzip_reader.h"
#include "provision/prefetch_reader.h"

namespace prebake {

namespace {

// Decompressed bytes are handed to the tar reader in blocks of this size;
// member data reaches the files in writes of up to this size.
constexpr size_t kBlockSize = 256 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The decompressed stream as the tar reader pulls it.
struct Feed {
  // Borrowed: extractTarGZFrom owns the reader and keeps it alive until extractStream returns.
  GzipReader* gzip;
  std::vector<char> block;
};

// The read callback of libarchive: 0 means the end of the input and -1 an error, whose text is
// left on the archive for archiveCause to pick up. The block belongs to the Feed and is
// overwritten by the next call.
la_ssize_t readBlock(archive* a, void* client, const void** buffer) {
  Feed* feed = static_cast<Feed*>(client);
  size_t n = 0;
  Error err = feed->gzip->read(feed->block.data(), feed->block.size(), n);
  if (err.failed()) {
    // The message goes through "%s" because it may itself hold percent signs.
    archive_set_error(a, EIO, "%s", err.message().c_str());
    return -1;
  }
  *buffer = feed->block.data();
  return static_cast<la_ssize_t>(n);
}

std::string archiveCause(archive* a) {
  // The text is null when libarchive recorded none, and a std::string must not be built from null.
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

// Copies the current member's data into a fresh file at target.
Error writeFile(archive* a, const std::string& target) {
  UniqueFd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) {
    return Error::fail("error creating file " + target + ": " +
                       sysCause("open", target, errno));
  }
  const std::string copyError = "error copying file " + target + ": ";
  la_int64_t pos = 0;
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &data, &size, &offset);
    // Sparse members skip their holes; the file keeps them as holes.
    if (offset > pos && (r == ARCHIVE_EOF || r >= ARCHIVE_WARN)) {
      // A seek alone does not lengthen a file, so a hole at the end needs ftruncate. Say 4096
      // bytes were written and the next block has offset 1048576: the seek skips the gap. If the
      // end then comes with offset 2097152, ftruncate sets that length.
      const bool grown = r == ARCHIVE_EOF
                             ? ::ftruncate(out.get(), offset) == 0
                             : ::lseek(out.get(), offset, SEEK_SET) == offset;
      if (!grown)
        return Error::fail(copyError + sysCause("seek", target, errno));
      pos = offset;
    }
    if (r == ARCHIVE_EOF) return Error();
    // A block that comes with a mere warning is still written.
    if (r < ARCHIVE_WARN) return Error::fail(copyError + archiveCause(a));
    const int werr = writeAll(out.get(), static_cast<const char*>(data), size);
    if (werr != 0)
      return Error::fail(copyError + sysCause("write", target, werr));
    pos += static_cast<la_int64_t>(size);
  }
}

Error extractMember(archive* a, archive_entry* entry, const std::string& root) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
  const std::string name = raw != nullptr ? raw : "";
  const std::string target = joinPath({root, name});
  // Judged on the joined path and before anything is created, so a name such as "../x" leaves
  // nothing behind.
  if (!isWithin(root, target)) {
    return Error::fail("error checking member " + quoted(name) +
                       ": its path lies outside " + root);
  }
  if (archive_entry_filetype(entry) != AE_IFDIR) return writeFile(a, target);
  Error err = makeDirs(target, 0700);
  // Wrapping a success leaves it a success, so this serves both outcomes.
  return err.wrap("error creating directory " + target);
}

Error extractStream(GzipReader& gzip, const std::string& root) {
  // Declared before the archive so that it is destroyed after it: libarchive keeps a pointer to
  // the Feed.
  Feed feed{&gzip, std::vector<char>(kBlockSize)};
  ArchivePtr a(archive_read_new());
  if (!a) return Error::fail("error reading tar header: out of memory");
  // Only tar is enabled and no decompression filter, since readBlock already delivers plain tar
  // bytes.
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &feed, nullptr, readBlock, nullptr) !=
      ARCHIVE_OK) {
    return Error::fail("error reading tar header: " + archiveCause(a.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return drain(feed);
    // A warning still delivers the member, under its raw name.
    if (r < ARCHIVE_WARN) {
      return Error::fail("error reading tar header: " + archiveCause(a.get()));
    }
    Error err = extractMember(a.get(), entry, root);
    if (err.failed()) return err;
  }
}

}  // namespace

Error extractTarGZ(const std::string& filePath, const std::string& destDir) {
  UniqueFd in(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return Error::fail("error opening file: " +
                       sysCause("open", filePath, errno));
  }
  FdSource source(in.get());
  return extractTarGZFrom(source, destDir);
}

Error extractTarGZFrom(ByteSource& source, const std::string& destDir) {
  std::unique_ptr<GzipReader> gzip;
  Error err = newGzipReader(source, gzip);
  if (err.failed()) return err.wrap("error creating gzip reader");
  // Replaces the plain reader before the first read, with the block size that readBlock also asks
  // for.
  gzip = prefetching(std::move(gzip), kBlockSize);
  return extractStream(*gzip, cleanPath(destDir));
}

}  // namespace prebake
