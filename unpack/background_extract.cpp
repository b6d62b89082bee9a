#include "unpack/background_extract.h"

#include <errno.h>
#include <fcntl.h>

#include <system_error>
#include <utility>

#include "common/unique_fd.h"
#include "unpack/extract.h"

namespace prebake {

BackgroundExtraction::BackgroundExtraction(std::string filePath,
                                           std::string destDir,
                                           GrowingFile& file, CreationLog* log)
    : filePath_(std::move(filePath)),
      destDir_(std::move(destDir)),
      file_(file),
      log_(log) {
  try {
    thread_ = std::thread(&BackgroundExtraction::run, this);
    started_ = true;
  } catch (const std::system_error&) {
    // No thread under the process limit: wait() unpacks the finished file.
  }
}

BackgroundExtraction::~BackgroundExtraction() {
  if (!thread_.joinable()) return;
  file_.failed();
  thread_.join();
}

Error BackgroundExtraction::wait() {
  if (!started_) return extractTarGZ(filePath_, destDir_, log_);
  if (thread_.joinable()) thread_.join();
  return result_;
}

void BackgroundExtraction::run() {
  if (!file_.waitCreated()) {
    result_ = Error::fail("the download failed before the file was created");
    return;
  }
  UniqueFd in(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) {
    result_ = Error::fail("error opening file: " +
                          sysCause("open", filePath_, errno));
    return;
  }
  GrowingFileReader source(file_, in.get());
  result_ = extractTarGZFrom(source, destDir_, log_);
}

}  // namespace prebake
