// Fuzzes the gzip stage on arbitrary bytes: a stream either ends whole or
// fails, with the same bytes and the same error whatever the buffer size and
// through the read-ahead that extraction uses, copied or lent, and an end or
// an error stays.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "unpack/byte_source.h"
#include "unpack/gzip_reader.h"
#include "unpack/prefetch_reader.h"

namespace {

// What one pass read: the bytes as a length and an FNV-1a hash (a small
// input can inflate to megabytes), and how it ended.
struct Outcome {
  uint64_t length = 0;
  uint64_t hash = 14695981039346656037u;
  std::string error;  // Empty when the stream ended whole.

  // Bytes that a failing read inflated are not delivered, so how many come
  // before an error depends on the buffer sizes.
  bool sameAs(const Outcome& other) const {
    if (!error.empty() || !other.error.empty()) return error == other.error;
    return length == other.length && hash == other.hash;
  }
};

// Reads the whole stream in reads of bufSize, or with view as blocks that
// the reader may lend (as the tar reader takes them); a read after the end
// or an error must repeat it.
Outcome drain(prebake::GzipReader& reader, size_t bufSize, bool view) {
  Outcome out;
  std::vector<char> buf(bufSize);
  for (;;) {
    const char* data = buf.data();
    size_t n = 0;
    prebake::Error err = view ? reader.readView(buf.data(), buf.size(), data, n)
                              : reader.read(buf.data(), buf.size(), n);
    if (err.failed()) {
      if (n != 0) abort();
      out.error = err.message();
      break;
    }
    if (n == 0) break;
    if (!view && n > buf.size()) abort();
    out.length += n;
    for (size_t i = 0; i < n; ++i) {
      out.hash =
          (out.hash ^ static_cast<unsigned char>(data[i])) * 1099511628211u;
    }
  }
  size_t n = 0;
  prebake::Error again = reader.read(buf.data(), buf.size(), n);
  if (n != 0 || again.message() != out.error) abort();
  return out;
}

// One pass over fd from its start; ahead > 0 reads through the read-ahead
// with blocks of that size.
Outcome readPass(int fd, size_t bufSize, size_t ahead, bool view = false) {
  if (::lseek(fd, 0, SEEK_SET) != 0) abort();
  prebake::FdSource source(fd);  // Outlives the reader.
  std::unique_ptr<prebake::GzipReader> reader;
  prebake::Error err = prebake::newGzipReader(source, reader);
  if (err.failed()) return Outcome{0, 0, "open: " + err.message()};
  if (ahead > 0) reader = prebake::prefetching(std::move(reader), ahead);
  return drain(*reader, bufSize, view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prebake::UniqueFd fd(::memfd_create("gzip-fuzz", MFD_CLOEXEC));
  if (!fd.valid()) abort();
  if (prebake::writeAll(fd.get(), reinterpret_cast<const char*>(data), size) !=
      0) {
    abort();
  }
  const Outcome whole = readPass(fd.get(), 256 * 1024, 0);
  if (whole.error.find('\n') != std::string::npos) abort();
  if (!readPass(fd.get(), 1000, 4099).sameAs(whole)) abort();
  if (!readPass(fd.get(), 1000, 4099, /*view=*/true).sameAs(whole)) abort();
  return 0;
}
