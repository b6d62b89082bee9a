// HandoffQueue: a queue without a buffer. put() completes only when a taker
// has received the value, so a producer can never run ahead of its
// consumers. Once closed, takers drain what is in hand and then see the end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace prebake {

template <typename T>
class HandoffQueue {
 public:
  // Hands value over, waiting until a taker has it. Returns false, dropping
  // the value, when the queue was closed before it could be offered.
  bool put(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket; });
    return true;
  }

  // The next value, waiting for one; nullopt once the queue is closed and
  // nothing is on offer.
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace prebake
