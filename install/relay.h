// Output relays: copy a child's output streams to our standard output as
// they arrive, in chunks of at most 1024 bytes, each written with a single
// write so that chunks of two relays interleave but never split. A read
// error other than EINTR is printed as "Error reading <stream>: <cause>" and
// ends that relay, so a failing descriptor is never read again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"

namespace prebake {

// The two relays of one child, each on a thread of its own.
class ChildRelays {
 public:
  ChildRelays() = default;
  ChildRelays(const ChildRelays&) = delete;
  ChildRelays& operator=(const ChildRelays&) = delete;
  ~ChildRelays() { finish(std::chrono::seconds(0)); }

  // Starts the relays of out and err, which stay open until they are done.
  // A stream whose relay cannot start is closed, so that the child meets a
  // broken pipe instead of blocking on a full one.
  Error start(UniqueFd& out, UniqueFd& err);

  // Once the child has ended: waits until both streams have ended. Only a
  // process the child left behind keeps a stream open after that, so once
  // both relays have waited `grace` in all with nothing to read, they are
  // stopped, each after relaying what its pipe still holds. Time spent
  // reading or writing (a slow reader of our output) never counts. Then
  // joins them.
  void finish(std::chrono::steady_clock::duration grace);

 private:
  enum class Wake { kData, kStop };

  void run(int fd, std::string_view streamName);
  Wake waitForData(int fd);
  void setIdle(bool idle);

  UniqueFd stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;     // Relays not yet done.
  int idle_ = 0;        // Relays waiting with nothing to read.
  uint64_t woken_ = 0;  // Times a relay stopped waiting.
  std::thread out_, err_;
};

}  // namespace prebake
