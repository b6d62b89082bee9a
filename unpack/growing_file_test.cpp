#include "unpack/growing_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace prebake {
namespace {

namespace fs = std::filesystem;

// A reader on its own thread that records what it has read, so that the
// writer can wait until the reader has caught up with the written end.
class Follower {
 public:
  Follower(GrowingFile& file, int fd, size_t step)
      : source_(file, fd), step_(step) {
    thread_ = std::thread([this] { run(); });
  }
  ~Follower() { thread_.join(); }

  // Waits until the reader holds `size` bytes and returns whether it has
  // ended (it should not have).
  bool caughtUp(size_t size) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_.size() >= size || ended_; });
    return ended_;
  }
  // Waits for the end and returns the bytes and the error text ("" at a
  // clean end).
  std::pair<std::string, std::string> result() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return {got_, error_};
  }
  ByteSource& source() { return source_; }

 private:
  void run() {
    std::vector<char> buf(step_);
    for (;;) {
      size_t n = 0;
      Error err = source_.read(buf.data(), buf.size(), n);
      std::lock_guard lock(mu_);
      got_.append(buf.data(), n);
      if (err.failed() || n == 0) {
        error_ = err.message();
        ended_ = true;
      }
      cv_.notify_all();
      if (ended_) return;
    }
  }

  GrowingFileReader source_;
  size_t step_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  std::string error_;
  bool ended_ = false;
  std::thread thread_;
};

class GrowingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "growing-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    writeFd_.reset(::open((root_ + "/f").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    readFd_.reset(::open((root_ + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(writeFd_.valid() && readFd_.valid());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes data at offset, then a run of 'X' after it that stands for bytes
  // not yet written: a reader that went past the written end would get
  // them.
  void put(const std::string& data, size_t offset) {
    const std::string ahead = data + std::string(997, 'X');
    ASSERT_EQ(::pwrite(writeFd_.get(), ahead.data(), ahead.size(),
                       static_cast<off_t>(offset)),
              static_cast<ssize_t>(ahead.size()));
  }

  std::string root_;
  UniqueFd writeFd_;
  UniqueFd readFd_;
};

TEST_F(GrowingFileTest, ReaderFollowsTheWrittenEndUntilTheWriterFinishes) {
  const size_t steps[] = {1, 3, 4096, 1, 70000, 2, 511, 300000, 17};
  std::string all;
  for (size_t i = 0; i < std::size(steps); ++i) {
    all += std::string(steps[i], static_cast<char>('a' + i));
  }
  for (size_t readSize : {1, 5, 65536}) {
    SCOPED_TRACE("reads of " + std::to_string(readSize));
    GrowingFile file;
    file.created();
    Follower reader(file, readFd_.get(), readSize);
    size_t total = 0;
    for (size_t step : steps) {
      put(all.substr(total, step), total);
      total += step;
      file.wrote(total);
      // The reader gets there and waits, without taking the end for the
      // file's end.
      EXPECT_FALSE(reader.caughtUp(total));
    }
    file.finished();
    EXPECT_EQ(reader.result(), std::make_pair(all, std::string()));
    // The end stays.
    char c;
    size_t n = 1;
    EXPECT_TRUE(reader.source().read(&c, 1, n).ok());
    EXPECT_EQ(n, 0u);
  }
}

TEST_F(GrowingFileTest, FailureWakesTheWaitingReaderAndStays) {
  const std::string data(5000, 'd');
  GrowingFile file;
  file.created();
  put(data, 0);
  file.wrote(data.size());
  Follower reader(file, readFd_.get(), 4096);
  EXPECT_FALSE(reader.caughtUp(data.size()));
  file.failed();
  const auto [got, error] = reader.result();
  EXPECT_EQ(got, data);
  EXPECT_FALSE(error.empty());
  size_t n = 1;
  char c;
  EXPECT_TRUE(reader.source().read(&c, 1, n).failed());
  EXPECT_EQ(n, 0u);
}

// A failure after the end stops a reader that has not got there yet.
TEST_F(GrowingFileTest, FailureAfterFinishingStopsTheReader) {
  GrowingFile file;
  file.created();
  put("abc", 0);
  file.wrote(3);
  file.finished();
  GrowingFileReader reader(file, readFd_.get());
  char buf[2];
  size_t n = 0;
  ASSERT_TRUE(reader.read(buf, sizeof buf, n).ok());
  EXPECT_EQ(std::string(buf, n), "ab");
  file.failed();
  EXPECT_TRUE(reader.read(buf, sizeof buf, n).failed());
  EXPECT_EQ(n, 0u);
}

TEST(GrowingFileCreationTest, WaitEndsWithCreationOrFailure) {
  for (bool create : {true, false}) {
    SCOPED_TRACE(create ? "created" : "failed first");
    GrowingFile file;
    bool result = !create;
    std::thread waiter([&] { result = file.waitCreated(); });
    if (create) {
      file.created();
    } else {
      file.failed();
    }
    waiter.join();
    EXPECT_EQ(result, create);
  }
}

}  // namespace
}  // namespace prebake
