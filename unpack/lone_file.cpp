/*
 * Unpacks a gzip-compressed tar that may hold one regular file and nothing else. The gzip reader
 * feeds a tar stream, whose first member is checked for name and kind before a byte of it is
 * copied to the caller's descriptor. The search for a second member comes after the copy, so a
 * failure can leave data already written there, and only a successful return vouches for the
 * output.
 */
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
#include "unpack/tar_stream.h"

namespace prebake {

namespace {

std::string rawName(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  // libarchive gives null when it cannot convert the name to the current locale; the UTF-8 form is
  // tried next, and a name missing in both reads as empty.
  if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
  return raw != nullptr ? raw : "";
}

std::string entryName(archive_entry* entry) { return quoted(rawName(entry)); }

// What a member that is not a regular file is, as a phrase.
std::string kindOf(archive_entry* entry) {
  // Asked before the file type, because a hard link is marked by its target and its type alone can
  // pass for a regular file.
  if (const char* target = archive_entry_hardlink(entry)) {
    return "a hard link to " + quoted(target);
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      // The empty phrase is what checkMember takes as acceptance.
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
  // The unquoted names are compared exactly, without normalising paths: "./code" does not match
  // "code".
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

Error extractStream(GzipReader& gzip, std::string_view name, int outFd,
                    const std::string& outPath) {
  TarStream tar(gzip);
  Error err = tar.open();
  if (err.failed()) return err;
  archive_entry* entry = nullptr;
  bool more = false;
  err = tar.next(entry, more);
  if (err.failed()) return err;
  if (!more) return Error::fail("the archive holds no member");
  err = checkMember(entry, name);
  if (err.ok()) err = tar.copyData(outFd, outPath);
  // This call must find no member; it also carries reading past the copied data, where a damaged
  // or cut end of the stream shows up.
  if (err.ok()) err = tar.next(entry, more);
  if (err.failed()) return err;
  if (more) {
    return Error::fail("the archive holds a second member " + entryName(entry) +
                       " after " + quoted(name));
  }
  return Error();
}

}  // namespace

Error extractLoneFile(ByteSource& source, std::string_view name, int outFd,
                      const std::string& outPath) {
  std::unique_ptr<GzipReader> gzip;
  Error err = newGzipReader(source, gzip);
  if (err.failed()) return err.wrap("error creating gzip reader");
  return extractStream(*gzip, name, outFd, outPath);
}

}  // namespace prebake
