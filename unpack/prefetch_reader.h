// Read-ahead for a GzipReader: a thread of its own decompresses the next
// block while the consumer (the tar reader and the file writes behind it)
// works on the current one, so inflating overlaps writing.
#pragma once

#include <stddef.h>

#include <memory>

#include "unpack/gzip_reader.h"

namespace prebake {

// A reader that yields exactly the bytes, end and error of inner, in order,
// decompressing up to five blocks of blockSize ahead of the one that
// readView lends. Should no thread be available, it returns inner itself.
std::unique_ptr<GzipReader> prefetching(std::unique_ptr<GzipReader> inner,
                                        size_t blockSize);

}  // namespace prebake
