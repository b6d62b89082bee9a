// What a server answered, kept for the moment its saved body fails to
// unpack. A proxy or mirror that answers 403 with an HTML page gets that
// page saved as the archive (only 404 and 5xx fail before the body), and
// the unpack's "gzip: invalid header" alone would hide the 403.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace prebake {

struct ResponseFacts {
  long status = 0;          // The final response's status.
  std::string contentType;  // As the server sent it; empty: none.
  uint64_t bytes = 0;       // Body bytes saved.
};

// Whether a Content-Type names a gzip or tar archive, or bytes of no
// particular kind (application/octet-stream), parameters and case aside.
bool isArchiveType(const std::string& contentType);

// For an answer that is not plainly an archive (a status other than 2xx, or
// a type that isn't an archive type, or none), the text to append to the
// unpack's cause: " (the server answered 403 with text/html, 1,234 bytes)";
// else empty.
std::string unexpectedAnswer(const ResponseFacts& facts);

// The unpack's failure with unexpectedAnswer after its cause; success stays
// success.
Error withAnswer(const Error& unpack, const ResponseFacts& facts);

}  // namespace prebake
