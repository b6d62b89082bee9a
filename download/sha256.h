// Sha256: the SHA-256 digest of a stream fed to it piece by piece, as an
// archive file grows or is read, so that no byte is read twice for it. It is
// Nettle's, which uses the CPU's SHA instructions where there are any.
#pragma once

#include <nettle/sha2.h>
#include <stddef.h>

#include <string>
#include <string_view>

namespace prebake {

class Sha256 {
 public:
  Sha256() { reset(); }

  // Starts over, as for an empty stream.
  void reset() { sha256_init(&ctx_); }
  void update(const char* data, size_t size);
  // The digest of the bytes fed since the start, as 64 lower-case hex
  // digits; then it starts over.
  std::string hexDigest();

 private:
  sha256_ctx ctx_;
};

// Whether text is a SHA-256 digest in hex: 64 digits of either case.
bool isHexDigest(std::string_view text);

}  // namespace prebake
