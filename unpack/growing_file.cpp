/*
 * Shares a file's progress between its writer and a reader under one mutex. The writer's calls
 * change the state or the written length and wake waiters; read() blocks in waitPast() until there
 * is something past its position or the writing has ended, then fetches the bytes with pread.
 * wrote() must follow the actual write, since a read that finds nothing there fails.
 */
#include "unpack/growing_file.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace prebake {

void GrowingFile::created() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kPending) state_ = State::kGrowing;
  }
  cv_.notify_all();
}

void GrowingFile::wrote(uint64_t total) {
  {
    std::lock_guard lock(mu_);
    written_ = total;
  }
  cv_.notify_all();
}

void GrowingFile::finished() {
  {
    std::lock_guard lock(mu_);
    // An earlier failure is kept, whereas failed() replaces even a finished state.
    if (state_ != State::kFailed) state_ = State::kFinished;
  }
  cv_.notify_all();
}

void GrowingFile::failed() {
  {
    std::lock_guard lock(mu_);
    state_ = State::kFailed;
  }
  cv_.notify_all();
}

bool GrowingFile::waitCreated() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != State::kPending; });
  return state_ != State::kFailed;
}

Error GrowingFile::waitPast(uint64_t offset, uint64_t& written) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return state_ == State::kFailed || state_ == State::kFinished ||
           written_ > offset;
  });
  if (state_ == State::kFailed) {
    return Error::fail("the download stopped before the file was complete");
  }
  written = written_;
  return Error();
}

Error GrowingFileReader::read(char* buf, size_t size, size_t& n) {
  n = 0;
  uint64_t written = 0;
  Error err = file_.waitPast(pos_, written);
  if (err.failed() || written <= pos_ || size == 0) return err;
  // With size 4096, pos_ 5000 and written 5003, only 3 bytes are requested, so data beyond the
  // reported end is not returned.
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(size, written - pos_));
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, want, static_cast<off_t>(pos_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::fail(sysCause("read", "", errno));
    // The writer said these bytes are there: a short file was cut behind
    // its back.
    if (got == 0) return Error::fail("read: the file is shorter than written");
    n = static_cast<size_t>(got);
    pos_ += n;
    return Error();
  }
}

}  // namespace prebake
