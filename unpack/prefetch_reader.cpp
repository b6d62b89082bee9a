#include "unpack/prefetch_reader.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace prebake {

namespace {

// Slots used in turn: the producer owns a slot while it is not full, the
// consumer while it is. A slot lent by readView stays full until the next
// call, so the producer fills the others meanwhile.
class PrefetchReader : public GzipReader {
 public:
  PrefetchReader(std::unique_ptr<GzipReader> inner, size_t blockSize)
      : inner_(std::move(inner)) {
    for (Slot& slot : slots_) slot.data.resize(blockSize);
  }
  ~PrefetchReader() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // False when no thread could be started.
  bool start() {
    try {
      thread_ = std::thread(&PrefetchReader::produce, this);
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  std::unique_ptr<GzipReader> takeInner() { return std::move(inner_); }
  Error read(char* buf, size_t size, size_t& n) override;
  Error readView(char* scratch, size_t size, const char*& data,
                 size_t& n) override;

 private:
  struct Slot {
    std::vector<char> data;
    size_t len = 0;
    size_t pos = 0;
    bool full = false;  // Holds data not yet consumed; len 0 marks the end.
  };

  // One lent to the tar reader and five being filled: deep enough to ride
  // out a stretch of small files, or a late wake-up on a busy machine, as
  // measured with the benchmark (four did as well at loopback and worse on
  // a paced link; eight did no better).
  static constexpr int kSlots = 6;

  void produce();
  Slot* waitFull(std::unique_lock<std::mutex>& lock);
  void consumed(Slot& slot);

  std::unique_ptr<GzipReader> inner_;
  Slot slots_[kSlots];
  int readSlot_ = 0;
  bool lent_ = false;  // readSlot_ is lent out until the next call.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // The consumer has gone.
  bool done_ = false;  // The producer has met the end or an error.
  Error error_;
  std::thread thread_;
};

void PrefetchReader::produce() {
  for (int i = 0;; i = (i + 1) % kSlots) {
    Slot& slot = slots_[i];
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !slot.full; });
      if (stop_) return;
    }
    size_t n = 0;
    Error err = inner_->read(slot.data.data(), slot.data.size(), n);
    {
      std::lock_guard lock(mu_);
      if (err.failed()) {
        error_ = err;
        done_ = true;
      } else {
        slot.len = n;
        slot.pos = 0;
        slot.full = true;
        done_ = n == 0;
      }
    }
    cv_.notify_all();
    if (err.failed() || n == 0) return;
  }
}

// With the lock held: gives back a lent slot, then waits for the next slot
// with data or the end; nullptr after an error.
PrefetchReader::Slot* PrefetchReader::waitFull(
    std::unique_lock<std::mutex>& lock) {
  if (lent_) {
    lent_ = false;
    consumed(slots_[readSlot_]);
  }
  Slot& slot = slots_[readSlot_];
  cv_.wait(lock, [&] { return slot.full || done_; });
  return slot.full ? &slot : nullptr;
}

// With the lock held: slot is used up and goes back to the producer.
void PrefetchReader::consumed(Slot& slot) {
  slot.full = false;
  readSlot_ = (readSlot_ + 1) % kSlots;
  cv_.notify_all();
}

Error PrefetchReader::read(char* buf, size_t size, size_t& n) {
  n = 0;
  std::unique_lock lock(mu_);
  Slot* slot = waitFull(lock);
  if (slot == nullptr) return error_;  // Everything before it is consumed.
  if (slot->len == 0) return Error();
  n = std::min(size, slot->len - slot->pos);
  memcpy(buf, slot->data.data() + slot->pos, n);
  slot->pos += n;
  if (slot->pos == slot->len) consumed(*slot);
  return Error();
}

Error PrefetchReader::readView(char*, size_t, const char*& data, size_t& n) {
  n = 0;
  std::unique_lock lock(mu_);
  Slot* slot = waitFull(lock);
  if (slot == nullptr) return error_;
  if (slot->len == 0) return Error();
  data = slot->data.data() + slot->pos;
  n = slot->len - slot->pos;
  lent_ = true;
  return Error();
}

}  // namespace

std::unique_ptr<GzipReader> prefetching(std::unique_ptr<GzipReader> inner,
                                        size_t blockSize) {
  auto reader = std::make_unique<PrefetchReader>(std::move(inner), blockSize);
  if (reader->start()) return reader;
  return reader->takeInner();
}

}  // namespace prebake
