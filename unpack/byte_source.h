// ByteSource: where the gzip reader takes its compressed bytes from, either a
// file read to its end or a file that a download is still writing
// (unpack/growing_file.h). A source yields each byte once, in file order.
#pragma once

#include <stddef.h>

#include "common/error.h"

namespace prebake {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to size bytes into buf and sets n to their count; n == 0 means
  // the source has ended, and only then.
  virtual Error read(char* buf, size_t size, size_t& n) = 0;
};

// The bytes of fd from its current offset to its end. fd stays the caller's.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Error read(char* buf, size_t size, size_t& n) override;

 private:
  int fd_;
};

}  // namespace prebake
