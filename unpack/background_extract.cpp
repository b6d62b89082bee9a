/*
 * Feeds an archive to an unpack callback on a second thread while the file is still growing, and
 * passes one result back through a join. The constructor starts run(), which blocks until the file
 * exists and then reads it as it grows. wait() joins that thread, or without one does the whole
 * work itself from the file on disk.
 */
#include "unpack/background_extract.h"

#include <errno.h>
#include <fcntl.h>

#include <system_error>
#include <utility>

#include "common/unique_fd.h"
#include "unpack/extract.h"

namespace prebake {

namespace {

Error openArchive(const std::string& filePath, UniqueFd& in) {
  in.reset(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.valid()) return Error();
  return Error::fail("error opening file: " +
                     sysCause("open", filePath, errno));
}

}  // namespace

BackgroundExtraction::BackgroundExtraction(std::string filePath,
                                           std::string destDir,
                                           GrowingFile& file)
    : BackgroundExtraction(
          std::move(filePath),
          [destDir = std::move(destDir)](ByteSource& archive) {
            return extractTarGZFrom(archive, destDir);
          },
          file) {}

BackgroundExtraction::BackgroundExtraction(std::string filePath, Unpack unpack,
                                           GrowingFile& file)
    : filePath_(std::move(filePath)), unpack_(std::move(unpack)), file_(file) {
  try {
    thread_ = std::thread(&BackgroundExtraction::run, this);
    // Written while run() may already be going, which is no race because run() does not use it.
    started_ = true;
  } catch (const std::system_error&) {
    // No thread under the process limit: wait() unpacks the finished file.
  }
}

BackgroundExtraction::~BackgroundExtraction() {
  if (!thread_.joinable()) return;
  // Must come before the join: a thread still waiting for the file or for more bytes would
  // otherwise keep join() blocked.
  file_.failed();
  thread_.join();
}

Error BackgroundExtraction::wait() {
  if (!started_) {
    UniqueFd in;
    Error err = openArchive(filePath_, in);
    if (err.failed()) return err;
    FdSource source(in.get());
    return unpack_(source);
  }
  if (thread_.joinable()) thread_.join();
  return result_;
}

void BackgroundExtraction::run() {
  if (!file_.waitCreated()) {
    result_ = Error::fail("the download failed before the file was created");
    return;
  }
  UniqueFd in;
  result_ = openArchive(filePath_, in);
  if (result_.failed()) return;
  GrowingFileReader source(file_, in.get());
  result_ = unpack_(source);
}

}  // namespace prebake
