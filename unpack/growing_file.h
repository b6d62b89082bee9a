// GrowingFile: a file that one thread writes (the download) while another
// reads it (the unpack). The writer reports how far the file is written and
// how the writing ended; the reader never reads past the written end, waits
// there for more bytes or for the end, and gets every byte exactly once. The
// bytes themselves travel through the file: nothing is buffered here.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "unpack/byte_source.h"

namespace prebake {

class GrowingFile {
 public:
  // Writer side; each call wakes a waiting reader.
  void created();              // The file exists at its path, empty.
  void wrote(uint64_t total);  // Its first `total` bytes are written.
  void finished();             // It is complete at the written end.
  void failed();  // No more bytes will come: the reader's next read fails.

  // Reader side. Waits until the file has been created (true) or the
  // writing failed first (false).
  bool waitCreated();

  // Waits until the file holds more than offset bytes, or its writing has
  // ended, and sets written to the bytes written so far; written == offset
  // means the file is complete there. Fails once the writing has failed.
  Error waitPast(uint64_t offset, uint64_t& written);

 private:
  enum class State { kPending, kGrowing, kFinished, kFailed };

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kPending;
  uint64_t written_ = 0;
};

// Reads a growing file from its start through fd, a descriptor of that file
// open for reading (it stays the caller's).
class GrowingFileReader : public ByteSource {
 public:
  GrowingFileReader(GrowingFile& file, int fd) : file_(file), fd_(fd) {}
  Error read(char* buf, size_t size, size_t& n) override;

 private:
  GrowingFile& file_;
  int fd_;
  uint64_t pos_ = 0;
};

}  // namespace prebake
