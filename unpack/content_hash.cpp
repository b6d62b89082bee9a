/*
 * Feeds a file's pieces into one running XXH3-128 state while they arrive back to back; digest
 * describes the file only once covers has returned true for its size.
 */
#include "unpack/content_hash.h"

#include <xxhash.h>

namespace prebake {

struct ContentHasher::State {
  XXH3_state_t* xxh = XXH3_createState();
  int64_t next = 0;  // Offset the next piece must start at.
  bool gap = false;
  ~State() { XXH3_freeState(xxh); }
};

ContentHasher::ContentHasher() : state_(new State) {
  if (state_->xxh != nullptr) (void)XXH3_128bits_reset(state_->xxh);
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::add(int64_t offset, const void* data, size_t size) {
  State& s = *state_;
  // A gap is final: after 4096 bytes at 0, a piece at 8192 leaves next at 4096 and covers false
  // for good.
  if (offset != s.next) s.gap = true;
  if (s.gap || s.xxh == nullptr) return;
  (void)XXH3_128bits_update(s.xxh, data, size);
  s.next += static_cast<int64_t>(size);
}

bool ContentHasher::covers(uint64_t size) const {
  return state_->xxh != nullptr && !state_->gap &&
         static_cast<uint64_t>(state_->next) == size;
}

ContentDigest ContentHasher::digest() const {
  const XXH128_hash_t h = XXH3_128bits_digest(state_->xxh);
  return ContentDigest{h.low64, h.high64};
}

}  // namespace prebake
