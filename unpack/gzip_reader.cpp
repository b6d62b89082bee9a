#include "unpack/gzip_reader.h"

#include <isa-l/igzip_lib.h>

#include <string>
#include <vector>

namespace prebake {

namespace {

// Compressed input is read in chunks of this size, the size in which the
// download writes the archive.
constexpr size_t kInputSize = 128 * 1024;

std::string inflateCause(int status) {
  switch (status) {
    case ISAL_INCORRECT_CHECKSUM:
      return "gzip: checksum or length mismatch";
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
      return "gzip: invalid header";
    default:
      return "gzip: invalid compressed data (status " + std::to_string(status) +
             ")";
  }
}

// The ID bytes and the deflate method byte, as far as the input holds them
// (a header cut short fails later as an early end of file).
bool hasGzipMagic(const unsigned char* p, uint32_t have) {
  static constexpr unsigned char kMagic[] = {0x1f, 0x8b, 0x08};
  for (uint32_t i = 0; i < have && i < sizeof kMagic; ++i) {
    if (p[i] != kMagic[i]) return false;
  }
  return true;
}

// Inflates with ISA-L, which parses each member's header and checks its
// trailer itself (crc_flag ISAL_GZIP).
class IsalGzipReader : public GzipReader {
 public:
  explicit IsalGzipReader(ByteSource& source)
      : source_(source), input_(kInputSize), state_(new inflate_state) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
  }

  Error start();
  Error read(char* buf, size_t size, size_t& n) override;

 private:
  Error fill();
  Error startNextMember();
  Error step(char* buf, size_t size, size_t& n);

  ByteSource& source_;
  std::vector<unsigned char> input_;
  std::unique_ptr<inflate_state> state_;
  bool eof_ = false;    // The file has no more bytes.
  bool ended_ = false;  // The last member ended and nothing follows.
  Error sticky_;
};

// Reads the next chunk of the file once the previous one is used up.
Error IsalGzipReader::fill() {
  size_t got = 0;
  Error err =
      source_.read(reinterpret_cast<char*>(input_.data()), input_.size(), got);
  if (err.failed()) return err;
  if (got == 0) eof_ = true;
  state_->next_in = input_.data();
  state_->avail_in = static_cast<uint32_t>(got);
  return Error();
}

Error IsalGzipReader::start() {
  Error err = fill();
  if (err.failed()) return err;
  if (state_->avail_in == 0) return Error::fail("gzip: empty file");
  if (!hasGzipMagic(state_->next_in, state_->avail_in)) {
    return Error::fail("gzip: invalid header");
  }
  return Error();
}

// A member has ended: whatever follows must be another whole member.
Error IsalGzipReader::startNextMember() {
  if (state_->avail_in == 0 && !eof_) {
    Error err = fill();
    if (err.failed()) return err;
  }
  if (state_->avail_in == 0) {
    ended_ = true;
    return Error();
  }
  if (!hasGzipMagic(state_->next_in, state_->avail_in)) {
    return Error::fail("gzip: invalid header");
  }
  uint8_t* next = state_->next_in;
  const uint32_t avail = state_->avail_in;
  isal_inflate_reset(state_.get());
  state_->crc_flag = ISAL_GZIP;
  state_->next_in = next;
  state_->avail_in = avail;
  return Error();
}

// One round of inflation into buf; n stays 0 when it produced nothing yet.
Error IsalGzipReader::step(char* buf, size_t size, size_t& n) {
  if (state_->block_state == ISAL_BLOCK_FINISH) return startNextMember();
  if (state_->avail_in == 0 && !eof_) {
    Error err = fill();
    if (err.failed()) return err;
  }
  state_->next_out = reinterpret_cast<uint8_t*>(buf);
  state_->avail_out = static_cast<uint32_t>(size);
  const int status = isal_inflate(state_.get());
  if (status < 0) return Error::fail(inflateCause(status));
  n = size - state_->avail_out;
  // With the file used up, a round that yields nothing can never progress.
  if (n == 0 && eof_ && state_->avail_in == 0 &&
      state_->block_state != ISAL_BLOCK_FINISH) {
    return Error::fail("gzip: unexpected end of file");
  }
  return Error();
}

Error IsalGzipReader::read(char* buf, size_t size, size_t& n) {
  n = 0;
  if (sticky_.failed()) return sticky_;
  constexpr size_t kMaxOut = UINT32_MAX;
  if (size > kMaxOut) size = kMaxOut;
  while (n == 0 && !ended_ && size > 0) {
    Error err = step(buf, size, n);
    if (err.failed()) {
      sticky_ = err;
      n = 0;
      return err;
    }
  }
  return Error();
}

}  // namespace

Error newGzipReader(ByteSource& source, std::unique_ptr<GzipReader>& reader) {
  auto isal = std::make_unique<IsalGzipReader>(source);
  Error err = isal->start();
  if (err.failed()) return err;
  reader = std::move(isal);
  return Error();
}

}  // namespace prebake
