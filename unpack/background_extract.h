// BackgroundExtraction: unpacks an archive on a thread of its own while a
// download is still writing it, reading the file as it grows (GrowingFile),
// so that a commit costs about the larger of its download and its unpack
// rather than their sum. Should no thread be available, the extraction runs
// in wait() instead, from the finished file.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/error.h"
#include "unpack/growing_file.h"

namespace prebake {

class BackgroundExtraction {
 public:
  // What reads the archive, from its first byte to its end.
  using Unpack = std::function<Error(ByteSource& archive)>;

  // Starts a thread that waits until file reports filePath created, then
  // extracts it into destDir (extractTarGZ's steps and errors). A writing
  // that fails first ends the thread without opening anything.
  BackgroundExtraction(std::string filePath, std::string destDir,
                       GrowingFile& file);
  // The same with another reader of the archive; an archive that cannot be
  // opened fails with "error opening file: %v".
  BackgroundExtraction(std::string filePath, Unpack unpack, GrowingFile& file);
  // Stops an extraction that was not waited for, as a failed writing does,
  // and waits for its thread.
  ~BackgroundExtraction();
  BackgroundExtraction(const BackgroundExtraction&) = delete;
  BackgroundExtraction& operator=(const BackgroundExtraction&) = delete;

  // Once the file is finished: waits for the extraction to end and returns
  // its result.
  Error wait();

 private:
  void run();

  const std::string filePath_;
  const Unpack unpack_;
  GrowingFile& file_;
  Error result_;  // Set by the thread, read after joining it.
  bool started_ = false;
  std::thread thread_;
};

}  // namespace prebake
