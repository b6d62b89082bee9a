#include "unpack/lone_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/quote.h"
#include "unpack/file_ops.h"
#include "unpack/gzip_reader.h"

namespace prebake {

namespace {

constexpr size_t kBlockSize = 256 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct Feed {
  GzipReader* gzip;
  std::vector<char> block;
};

la_ssize_t readBlock(archive* a, void* client, const void** buffer) {
  Feed* feed = static_cast<Feed*>(client);
  size_t n = 0;
  Error err = feed->gzip->read(feed->block.data(), feed->block.size(), n);
  if (err.failed()) {
    archive_set_error(a, EIO, "%s", err.message().c_str());
    return -1;
  }
  *buffer = feed->block.data();
  return static_cast<la_ssize_t>(n);
}

std::string archiveCause(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown tar error";
}

std::string rawName(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
  return raw != nullptr ? raw : "";
}

std::string entryName(archive_entry* entry) { return quoted(rawName(entry)); }

// What a member that is not a regular file is, as a phrase.
std::string kindOf(archive_entry* entry) {
  if (const char* target = archive_entry_hardlink(entry)) {
    return "a hard link to " + quoted(target);
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return "";
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      return "a symbolic link to " + quoted(target != nullptr ? target : "");
    }
    case AE_IFDIR:
      return "a directory";
    case AE_IFCHR:
      return "a character device";
    case AE_IFBLK:
      return "a block device";
    case AE_IFIFO:
      return "a FIFO";
    default:
      return "a special file";
  }
}

// The member must be the regular file `name`.
Error checkMember(archive_entry* entry, std::string_view name) {
  const std::string found = entryName(entry);
  if (rawName(entry) != name) {
    return Error::fail("the archive holds " + found + ", expected only " +
                       quoted(name));
  }
  const std::string kind = kindOf(entry);
  if (!kind.empty()) {
    return Error::fail(found + " is " + kind + ", expected a regular file");
  }
  return Error();
}

// Copies the current member's data to outFd, holes of a sparse member
// included.
Error copyData(archive* a, int outFd, const std::string& outPath) {
  const std::string context = "error copying file " + outPath + ": ";
  la_int64_t pos = 0;
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &data, &size, &offset);
    if (r < ARCHIVE_WARN) return Error::fail(context + archiveCause(a));
    if (offset > pos) {
      const bool grown = r == ARCHIVE_EOF
                             ? ::ftruncate(outFd, offset) == 0
                             : ::lseek(outFd, offset, SEEK_SET) == offset;
      if (!grown)
        return Error::fail(context + sysCause("seek", outPath, errno));
      pos = offset;
    }
    if (r == ARCHIVE_EOF) return Error();
    const int werr = writeAll(outFd, static_cast<const char*>(data), size);
    if (werr != 0)
      return Error::fail(context + sysCause("write", outPath, werr));
    pos += static_cast<la_int64_t>(size);
  }
}

// The next header: true with entry set, false at the end of the archive.
Error nextHeader(archive* a, archive_entry*& entry, bool& more) {
  const int r = archive_read_next_header(a, &entry);
  more = r != ARCHIVE_EOF;
  if (r == ARCHIVE_EOF || r == ARCHIVE_OK || r == ARCHIVE_WARN) return Error();
  return Error::fail("error reading tar header: " + archiveCause(a));
}

// After the tar end marker, reads the gzip stream to its end so that a
// damaged or cut tail fails.
Error drain(Feed& feed) {
  for (;;) {
    size_t n = 0;
    Error err = feed.gzip->read(feed.block.data(), feed.block.size(), n);
    if (err.failed()) return err.wrap("error reading tar header");
    if (n == 0) return Error();
  }
}

Error extractStream(Feed& feed, std::string_view name, int outFd,
                    const std::string& outPath) {
  ArchivePtr a(archive_read_new());
  if (!a) return Error::fail("error reading tar header: out of memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &feed, nullptr, readBlock, nullptr) !=
      ARCHIVE_OK) {
    return Error::fail("error reading tar header: " + archiveCause(a.get()));
  }
  archive_entry* entry = nullptr;
  bool more = false;
  Error err = nextHeader(a.get(), entry, more);
  if (err.failed()) return err;
  if (!more) return Error::fail("the archive holds no member");
  err = checkMember(entry, name);
  if (err.ok()) err = copyData(a.get(), outFd, outPath);
  if (err.ok()) err = nextHeader(a.get(), entry, more);
  if (err.failed()) return err;
  if (more) {
    return Error::fail("the archive holds a second member " + entryName(entry) +
                       " after " + quoted(name));
  }
  return drain(feed);
}

}  // namespace

Error extractLoneFile(ByteSource& source, std::string_view name, int outFd,
                      const std::string& outPath) {
  std::unique_ptr<GzipReader> gzip;
  Error err = newGzipReader(source, gzip);
  if (err.failed()) return err.wrap("error creating gzip reader");
  Feed feed{gzip.get(), std::vector<char>(kBlockSize)};
  return extractStream(feed, name, outFd, outPath);
}

}  // namespace prebake
