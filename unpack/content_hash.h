// A digest of a file's contents as its data is written: XXH3-128, fast
// enough to take on every large file an extraction writes. It finds files
// that may be the same; only a comparison of their bytes says they are.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace prebake {

struct ContentDigest {
  uint64_t low = 0;
  uint64_t high = 0;
  auto operator<=>(const ContentDigest&) const = default;
};

// Hashes one file's data in the order it is written. Data that does not
// start where the last piece ended (a hole of a sparse member) leaves no
// usable digest.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void add(int64_t offset, const void* data, size_t size);
  // Whether every one of size bytes, from the start, went through add.
  bool covers(uint64_t size) const;
  ContentDigest digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace prebake
