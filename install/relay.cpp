#include "install/relay.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "common/console.h"

namespace prebake {

namespace {

constexpr size_t kRelayBufferSize = 1024;

// Reads up to `most` bytes of fd and writes them out. Returns how many, 0 at
// the end of the stream, or -1 after printing a read error (a failed read
// delivers no bytes, so there is nothing left to relay).
ssize_t relayChunk(int fd, std::string_view streamName, size_t most) {
  char buffer[kRelayBufferSize];
  ssize_t n;
  do {
    n = ::read(fd, buffer, std::min(most, sizeof buffer));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int readErrno = errno;
    const std::string label = "Error reading " + std::string(streamName) + ":";
    printItems({label, sysCause("read", "", readErrno)});
    return -1;
  }
  if (n > 0) writeChildOutput(std::string_view(buffer, static_cast<size_t>(n)));
  return n;
}

// Relays what the pipe holds at this moment and no more, so that a process
// that keeps writing cannot stretch it. False once the stream is done (its
// end, or a read error).
bool relayHeld(int fd, std::string_view streamName) {
  int held = 0;
  if (::ioctl(fd, FIONREAD, &held) != 0) return true;
  while (held > 0) {
    const ssize_t n = relayChunk(fd, streamName, static_cast<size_t>(held));
    if (n <= 0) return false;
    held -= static_cast<int>(n);
  }
  return true;
}

// Polls the stream and the stop; true when either is ready. A failing poll
// counts as a ready stream, leaving the verdict to the read that follows.
bool pollReady(pollfd (&fds)[2], int timeoutMs) {
  for (;;) {
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fds[0].revents = POLLIN;
      fds[1].revents = 0;
      return true;
    }
    return n > 0;
  }
}

}  // namespace

Error ChildRelays::start(UniqueFd& out, UniqueFd& err) {
  exited_.reset(::eventfd(0, EFD_CLOEXEC));
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!exited_.valid() || !stop_.valid()) {
    const int eventErrno = errno;
    out.reset();
    err.reset();
    return Error::fail("error starting relay: " +
                       sysCause("eventfd", "", eventErrno));
  }
  UniqueFd* const streams[2] = {&out, &err};
  std::thread* const threads[2] = {&out_, &err_};
  const char* const names[2] = {"stdout", "stderr"};
  for (int i = 0; i < 2; ++i) {
    {
      std::lock_guard lock(mu_);
      ++running_;
      ++holding_;
    }
    try {
      *threads[i] =
          std::thread(&ChildRelays::run, this, streams[i]->get(), names[i]);
    } catch (const std::system_error& e) {
      std::lock_guard lock(mu_);
      --running_;
      --holding_;
      for (int j = i; j < 2; ++j) streams[j]->reset();
      return Error::fail("error starting relay: " + e.code().message());
    }
  }
  return Error();
}

void ChildRelays::finish(std::chrono::steady_clock::duration grace,
                         std::chrono::steady_clock::duration limit) {
  signal(exited_);
  waitUntilQuiet(grace, limit);
  signal(stop_);
  if (out_.joinable()) out_.join();
  if (err_.joinable()) err_.join();
}

void ChildRelays::signal(const UniqueFd& event) {
  if (!event.valid()) return;
  const uint64_t one = 1;
  (void)!::write(event.get(), &one, sizeof one);
}

// Returns once the relays have ended, or once what the pipes held at the
// child's exit is relayed and then they have been idle for `grace` in all or
// `limit` has passed.
void ChildRelays::waitUntilQuiet(std::chrono::steady_clock::duration grace,
                                 std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0 || holding_ == 0; });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Idle stretches add up, so that a process left behind that writes now
  // and then cannot hold the run either.
  auto idleLeft = grace;
  while (idleLeft > idleLeft.zero()) {
    if (!cv_.wait_until(lock, deadline,
                        [&] { return running_ == 0 || idle_ == running_; })) {
      return;
    }
    if (running_ == 0) return;
    const uint64_t woken = woken_;
    const auto idleSince = std::chrono::steady_clock::now();
    const auto until = std::min(deadline, idleSince + idleLeft);
    const bool woke = cv_.wait_until(
        lock, until, [&] { return running_ == 0 || woken_ != woken; });
    if (!woke) return;
    idleLeft -= std::chrono::steady_clock::now() - idleSince;
  }
}

void ChildRelays::run(int fd, std::string_view streamName) {
  bool held = false;  // What the pipe held at the child's exit is relayed.
  for (;;) {
    if (waitForData(fd, held ? stop_.get() : exited_.get()) == Wake::kSignal) {
      if (held || !relayHeld(fd, streamName)) break;
      held = true;
      relayedHeld();
      continue;
    }
    if (relayChunk(fd, streamName, kRelayBufferSize) <= 0) break;
  }
  std::lock_guard lock(mu_);
  if (!held) --holding_;
  --running_;
  cv_.notify_all();
}

void ChildRelays::relayedHeld() {
  std::lock_guard lock(mu_);
  --holding_;
  cv_.notify_all();
}

// Returns at once while the stream has data (or its end) or signalFd is
// readable; only a wait for either counts as idle.
ChildRelays::Wake ChildRelays::waitForData(int fd, int signalFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {signalFd, POLLIN, 0}};
  if (!pollReady(fds, 0)) {
    setIdle(true);
    (void)pollReady(fds, -1);
    setIdle(false);
  }
  return fds[1].revents != 0 ? Wake::kSignal : Wake::kData;
}

void ChildRelays::setIdle(bool idle) {
  std::lock_guard lock(mu_);
  if (idle) {
    ++idle_;
  } else {
    --idle_;
    ++woken_;
  }
  cv_.notify_all();
}

}  // namespace prebake
