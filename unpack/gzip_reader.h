// GzipReader: the decompressed bytes of a gzip file (RFC 1952). Members that
// follow one another read as one stream; every member's CRC-32 and length
// are checked, and the stream ends only after a complete last member, so a
// truncated or corrupt file reads as an error, never as a shorter stream.
// Extraction sees only this interface, so the inflater behind it can change.
#pragma once

#include <stddef.h>

#include <memory>

#include "common/error.h"
#include "unpack/byte_source.h"

namespace prebake {

class GzipReader {
 public:
  virtual ~GzipReader() = default;

  // Decompresses up to size bytes into buf and sets n to their count; n == 0
  // means the stream has ended whole. Errors stay: every later call fails.
  virtual Error read(char* buf, size_t size, size_t& n) = 0;

  // The same, except that data may point into memory of the reader's own
  // instead of scratch (which holds size bytes); either stays valid until the
  // next call. A reader that holds decompressed bytes already lends them, so
  // they are not copied once more.
  virtual Error readView(char* scratch, size_t size, const char*& data,
                         size_t& n) {
    data = scratch;
    return read(scratch, size, n);
  }
};

// Starts reading the gzip stream of source (which stays the caller's and
// must outlive the reader) and checks that it opens with a gzip header. An
// empty file, or one that is not gzip, fails here.
Error newGzipReader(ByteSource& source, std::unique_ptr<GzipReader>& reader);

}  // namespace prebake
