/*
 * Bytes pass through one Nettle context into lower-case hex; a separate, stateless check accepts
 * either case.
 */
#include "download/sha256.h"

#include <stdint.h>

#include <algorithm>

namespace prebake {

void Sha256::update(const char* data, size_t size) {
  sha256_update(&ctx_, size, reinterpret_cast<const uint8_t*>(data));
}

std::string Sha256::hexDigest() {
  uint8_t digest[SHA256_DIGEST_SIZE];
  // Nettle also reinitialises ctx_ here, so no reset() is needed.
  sha256_digest(&ctx_, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (const uint8_t byte : digest) {
    // High half first: 0xba gives kHex[11], 'b', then kHex[10], 'a'.
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

bool isHexDigest(std::string_view text) {
  // all_of is true for empty text, so the size test refuses it.
  return text.size() == 2 * SHA256_DIGEST_SIZE &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                  (c >= 'A' && c <= 'F');
         });
}

}  // namespace prebake
