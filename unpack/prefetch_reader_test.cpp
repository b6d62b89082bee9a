#include "unpack/prefetch_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prebake {
namespace {

// Yields the given pieces one per read, then the end or an error.
class PiecesReader : public GzipReader {
 public:
  PiecesReader(std::vector<std::string> pieces, std::string error)
      : pieces_(std::move(pieces)), error_(std::move(error)) {}

  Error read(char* buf, size_t size, size_t& n) override {
    n = 0;
    if (next_ == pieces_.size()) {
      return error_.empty() ? Error() : Error::fail(error_);
    }
    std::string& piece = pieces_[next_];
    n = std::min(size, piece.size());
    piece.copy(buf, n);
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    return Error();
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  std::string error_;
};

// Reads everything in steps of `step` bytes; returns the bytes and the text
// of the error that ended them ("" for a clean end).
std::pair<std::string, std::string> readAll(GzipReader& reader, size_t step) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    size_t n = 0;
    Error err = reader.read(buf.data(), buf.size(), n);
    if (err.failed()) return {out, err.message()};
    if (n == 0) return {out, ""};
    out.append(buf.data(), n);
  }
}

TEST(PrefetchReaderTest, YieldsTheSameBytesEndAndError) {
  std::vector<std::string> pieces;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    pieces.push_back(
        std::string(1 + i * 37 % 500, static_cast<char>('a' + i % 26)));
    all += pieces.back();
  }
  for (const char* error : {"", "gzip: checksum or length mismatch"}) {
    for (size_t step : {1, 7, 4096}) {
      SCOPED_TRACE(std::string(error) + " step " + std::to_string(step));
      auto reader =
          prefetching(std::make_unique<PiecesReader>(pieces, error), 300);
      EXPECT_EQ(readAll(*reader, step),
                std::make_pair(all, std::string(error)));
      // The end and the error stay.
      size_t n = 1;
      char c;
      EXPECT_EQ(reader->read(&c, 1, n).message(), error);
      EXPECT_EQ(n, 0u);
    }
  }
}

// A consumer that stops early must not wait for the producer's stream end.
TEST(PrefetchReaderTest, DroppedEarlyWithoutReadingToTheEnd) {
  std::vector<std::string> pieces(100, std::string(1000, 'x'));
  auto reader = prefetching(std::make_unique<PiecesReader>(pieces, ""), 256);
  char buf[10];
  size_t n = 0;
  ASSERT_TRUE(reader->read(buf, sizeof buf, n).ok());
  EXPECT_EQ(n, sizeof buf);
  reader.reset();
}

}  // namespace
}  // namespace prebake
