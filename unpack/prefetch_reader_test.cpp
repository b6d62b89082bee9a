#include "unpack/prefetch_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// How a test consumer takes the stream: copies (read), lent blocks
// (readView), or the two in turn.
enum class Take { kRead, kView, kMixed };

// Reads everything in steps of `step` bytes; returns the bytes and the text
// of the error that ended them ("" for a clean end). A lent block is taken
// into the result only just before the next call, so it must stay unchanged
// while the producer goes on.
std::pair<std::string, std::string> readAll(GzipReader& reader, size_t step,
                                            Take take = Take::kRead) {
  std::string out;
  std::vector<char> buf(step);
  const char* lent = nullptr;
  size_t lentSize = 0;
  for (int i = 0;; ++i) {
    const bool view = take == Take::kView || (take == Take::kMixed && i % 2);
    if (lent != nullptr) out.append(lent, lentSize);
    lent = nullptr;
    const char* data = buf.data();
    size_t n = 0;
    Error err = view ? reader.readView(buf.data(), buf.size(), data, n)
                     : reader.read(buf.data(), buf.size(), n);
    if (err.failed()) return {out, err.message()};
    if (n == 0) return {out, ""};
    if (view) {
      // Held back, and the copy buffer scribbled on, to catch a block that
      // is reused or was never lent.
      lent = data;
      lentSize = n;
      std::fill(buf.begin(), buf.end(), '?');
    } else {
      out.append(buf.data(), n);
    }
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
  const std::pair<Take, const char*> takes[] = {
      {Take::kRead, "read"}, {Take::kView, "view"}, {Take::kMixed, "mixed"}};
  for (const char* error : {"", "gzip: checksum or length mismatch"}) {
    for (const auto& [take, how] : takes) {
      for (size_t step : {1, 7, 4096}) {
        SCOPED_TRACE(std::string(error) + " " + how + " step " +
                     std::to_string(step));
        auto reader =
            prefetching(std::make_unique<PiecesReader>(pieces, error), 300);
        EXPECT_EQ(readAll(*reader, step, take),
                  std::make_pair(all, std::string(error)));
        // The end and the error stay.
        size_t n = 1;
        char c;
        EXPECT_EQ(reader->read(&c, 1, n).message(), error);
        EXPECT_EQ(n, 0u);
      }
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
