/*
 * Feeds decompressed gzip blocks to libarchive's tar reader and writes member data out to a file
 * or another sink. A caller runs open once, then next for each member, optionally followed by
 * typeFlag and copyData. libarchive pulls its input through readBlock, which calls nextBlock; that
 * keeps the end of the outgoing block, so a header split across two blocks can still be read by
 * stream offset.
 */
#include "unpack/tar_stream.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "unpack/content_hash.h"
#include "unpack/file_ops.h"

namespace prebake {

TarStream::TarStream(GzipReader& gzip)
    : gzip_(gzip), scratch_(new char[kBlockSize]) {}

Error TarStream::open() {
  a_.reset(archive_read_new());
  if (!a_) return Error::fail("error reading tar header: out of memory");
  archive_read_support_format_tar(a_.get());
  if (archive_read_open(a_.get(), this, nullptr, readBlock, nullptr) !=
      ARCHIVE_OK) {
    return Error::fail("error reading tar header: " + cause());
  }
  return Error();
}

Error TarStream::next(archive_entry*& entry, bool& more) {
  const int r = archive_read_next_header(a_.get(), &entry);
  more = r != ARCHIVE_EOF;
  if (r == ARCHIVE_EOF) return drain();
  // ARCHIVE_RETRY (a damaged header) and worse end the reading.
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return Error();
  return Error::fail("error reading tar header: " + cause());
}

int TarStream::typeFlag() const {
  // Right after next, the byte count stands at the end of the 512-byte header, whose type flag is
  // at 156: a count of 1536 gives offset 1180. Copying data moves the count on, so call this
  // first.
  return byteAt(archive_filter_bytes(a_.get(), 0) - 512 + 156);
}

Error FileSink::put(int64_t offset, const void* data, size_t size) {
  if (offset > pos_) {
    if (::lseek(fd_, offset, SEEK_SET) != offset) {
      return Error::fail(sysCause("seek", path_, errno));
    }
    pos_ = offset;
  }
  const int werr = writeAll(fd_, static_cast<const char*>(data), size);
  if (werr != 0) return Error::fail(sysCause("write", path_, werr));
  if (hasher_ != nullptr) hasher_->add(offset, data, size);
  pos_ += static_cast<int64_t>(size);
  return Error();
}

Error FileSink::end(int64_t offset) {
  // Seeking alone doesn't lengthen a file, so a hole at the end needs the size set explicitly.
  if (offset > pos_ && ::ftruncate(fd_, offset) != 0) {
    return Error::fail(sysCause("seek", path_, errno));
  }
  return Error();
}

Error TarStream::copyData(int fd, const std::string& path,
                          ContentHasher* hasher) {
  FileSink sink(fd, path, hasher);
  return copyData(sink, path);
}

Error TarStream::copyData(MemberSink& sink, const std::string& path) {
  const std::string context = "error copying file " + path;
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a_.get(), &data, &size, &offset);
    if (r == ARCHIVE_EOF) return sink.end(offset).wrap(context);
    // libarchive's codes fall with severity, so ARCHIVE_WARN and ARCHIVE_RETRY still deliver their
    // block here.
    if (r < ARCHIVE_WARN) return Error::fail(context + ": " + cause());
    Error err = sink.put(offset, data, size);
    if (err.failed()) return err.wrap(context);
  }
}

la_ssize_t TarStream::readBlock(archive* a, void* client, const void** buffer) {
  TarStream* self = static_cast<TarStream*>(client);
  Error err = self->nextBlock();
  if (err.failed()) {
    // Stored on the archive so that cause() finds the gzip failure's text later.
    archive_set_error(a, EIO, "%s", err.message().c_str());
    return -1;
  }
  *buffer = self->block_;
  return static_cast<la_ssize_t>(self->size_);
}

// Moves on from the current block to the next one of the stream.
Error TarStream::nextBlock() {
  // Must come first, while block_ and size_ still describe the old block, whose memory the read
  // may reuse.
  keepTail();
  start_ += static_cast<la_int64_t>(size_);
  size_ = 0;
  return gzip_.readView(scratch_.get(), kBlockSize, block_, size_);
}

std::string TarStream::cause() const {
  const char* text = archive_error_string(a_.get());
  return text != nullptr ? text : "unknown tar error";
}

// The stream's byte at offset, or -1 when it is no longer held.
int TarStream::byteAt(la_int64_t offset) const {
  const la_int64_t at = offset - start_;
  if (at >= 0 && at < static_cast<la_int64_t>(size_)) {
    return static_cast<unsigned char>(block_[at]);
  }
  if (at < 0 && -at <= static_cast<la_int64_t>(tailSize_)) {
    return static_cast<unsigned char>(tail_[tailSize_ + at]);
  }
  return -1;
}

// Before the next block replaces this one: the tail becomes the last kTail
// bytes of the old tail and this block together.
void TarStream::keepTail() {
  if (size_ >= kTail) {
    std::memcpy(tail_, block_ + size_ - kTail, kTail);
    tailSize_ = kTail;
    return;
  }
  // With a full tail and a 100-byte block, kept is 412: the newest 412 old bytes move to the front
  // and the block fills the last 100.
  const size_t kept = std::min(tailSize_, kTail - size_);
  std::memmove(tail_, tail_ + tailSize_ - kept, kept);
  // On the first call block_ is still null.
  if (size_ > 0) std::memcpy(tail_ + kept, block_, size_);
  tailSize_ = kept + size_;
}

// After the tar end marker, reads the gzip stream to its end.
Error TarStream::drain() {
  for (;;) {
    // Bypasses libarchive, which stops at the end marker and would leave later gzip errors unseen.
    Error err = nextBlock();
    if (err.failed()) return err.wrap("error reading tar header");
    if (size_ == 0) return Error();
  }
}

}  // namespace prebake
