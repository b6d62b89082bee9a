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
  ~ChildRelays() { finish(std::chrono::seconds(0), std::chrono::seconds(0)); }

  // Starts the relays of out and err, which stay open until they are done.
  // A stream whose relay cannot start is closed, so that the child meets a
  // broken pipe instead of blocking on a full one.
  Error start(UniqueFd& out, UniqueFd& err);

  // Once the child has ended: each relay first relays in full what its pipe
  // holds at that moment (the child's own output), however long writing it
  // out takes. Only a process the child left behind keeps a stream open
  // after that, so the relays are then stopped once both have waited
  // `grace` in all with nothing to read (time spent reading or writing never
  // counts), or at the latest `limit` after both have relayed what the pipes
  // held, when a process left behind keeps writing. Then joins them.
  void finish(std::chrono::steady_clock::duration grace,
              std::chrono::steady_clock::duration limit);

 private:
  enum class Wake { kData, kSignal };

  void run(int fd, std::string_view streamName);
  Wake waitForData(int fd, int signalFd);
  void setIdle(bool idle);
  void relayedHeld();
  void signal(const UniqueFd& event);
  void waitUntilQuiet(std::chrono::steady_clock::duration grace,
                      std::chrono::steady_clock::duration limit);

  UniqueFd exited_;  // Readable once the child has ended.
  UniqueFd stop_;    // Readable once the relays are to stop.
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;     // Relays not yet done.
  int holding_ = 0;     // Relays yet to relay what their pipe held at exit.
  int idle_ = 0;        // Relays waiting with nothing to read.
  uint64_t woken_ = 0;  // Times a relay stopped waiting.
  std::thread out_, err_;
};

}  // namespace prebake
