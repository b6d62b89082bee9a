// TarStream: the tar reader (ustar, pax and GNU forms) over the decompressed
// bytes of a GzipReader, shared by the tree extraction and the lone-file
// extraction. It hands libarchive's reader blocks of kBlockSize and keeps
// the last header-sized piece of the stream before the current block, so
// that the type flag of the header just parsed can be read from the header
// itself. The end of the archive is reported only once the gzip stream has
// been read to its end, so that a damaged or cut tail fails.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "unpack/gzip_reader.h"

namespace prebake {

class ContentHasher;

// Where a member's data goes: put for each piece, in the archive's order, at
// its offset in the file, then end with the offset the data ends at (past
// the last piece when the member ends in a hole). A failure is a cause,
// such as sysCause gives; copyData puts its context in front.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  virtual Error put(int64_t offset, const void* data, size_t size) = 0;
  virtual Error end(int64_t offset) = 0;
};

// A member's data written to fd from offset start on (its current offset);
// holes of a sparse member stay holes. With hasher, the data goes through
// it as well.
class FileSink final : public MemberSink {
 public:
  FileSink(int fd, const std::string& path, ContentHasher* hasher = nullptr,
           int64_t start = 0)
      : fd_(fd), path_(path), hasher_(hasher), pos_(start) {}
  Error put(int64_t offset, const void* data, size_t size) override;
  Error end(int64_t offset) override;

 private:
  int fd_;
  const std::string& path_;
  ContentHasher* hasher_;
  int64_t pos_;
};

class TarStream {
 public:
  // Decompressed bytes reach the tar reader in blocks of this size, and
  // member data reaches the files in writes of up to this size.
  static constexpr size_t kBlockSize = 256 * 1024;

  explicit TarStream(GzipReader& gzip);

  // Starts the tar reader. Failure: "error reading tar header: %v".
  Error open();

  // The next member's header, with more set; more is false at the end of
  // the archive. A warning still delivers the member. Failure: "error
  // reading tar header: %v".
  Error next(archive_entry*& entry, bool& more);

  // The type flag byte of the header just read; -1 when it is not held
  // (never, as the tail reaches a whole header back).
  int typeFlag() const;

  // Copies the current member's data to fd from its start; holes of a
  // sparse member stay holes. With hasher, the data written goes through it
  // as well. Failure: "error copying file <path>: %v".
  Error copyData(int fd, const std::string& path,
                 ContentHasher* hasher = nullptr);

  // The same, into sink: path names the file in the failure.
  Error copyData(MemberSink& sink, const std::string& path);

 private:
  struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  static la_ssize_t readBlock(archive* a, void* client, const void** buffer);
  std::string cause() const;
  int byteAt(la_int64_t offset) const;
  void keepTail();
  Error drain();

  static constexpr size_t kTail = 512;
  GzipReader& gzip_;
  std::unique_ptr<archive, ArchiveFree> a_;
  // Where the gzip reader puts a block when it lends none of its own;
  // untouched (so never resident) when it lends them all.
  std::unique_ptr<char[]> scratch_;
  const char* block_ = nullptr;  // The block the tar reader has.
  la_int64_t start_ = 0;         // Stream offset of block_'s first byte.
  size_t size_ = 0;              // Bytes of block_.
  char tail_[kTail] = {};
  size_t tailSize_ = 0;  // The tail ends where block_ starts.
  Error nextBlock();
};

}  // namespace prebake
