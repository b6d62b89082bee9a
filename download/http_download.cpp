#include "download/http_download.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "download/https_setup.h"
#include "unpack/file_ops.h"

namespace prebake {

namespace {

// libcurl's receive buffer, and the size of our writes to the file. The
// writes are large enough to keep write calls few, and small enough that
// the unpack reading the file behind them holds little of it in memory at
// a time. A larger receive buffer only costs memory: 256 KiB and 512 KiB
// download and unpack at the same speed.
constexpr long kCurlBufferSize = 256 * 1024;
constexpr size_t kWriteSize = 128 * 1024;

// The state of one transfer, shared with libcurl's callbacks.
class Transfer {
 public:
  Transfer(const std::string& path, GrowingFile* growing,
           const DownloadWords& words, const DownloadLimits& limits,
           Sha256* digest)
      : path_(path),
        growing_(growing),
        words_(words),
        limits_(limits),
        digest_(digest),
        progress_(limits.progress, limits.progressLabel) {
    pending_.resize(kWriteSize);
  }

  Error run(CURL* curl);
  UniqueFd& file() { return file_; }
  const DownloadFailure& outcome() const { return outcome_; }
  const ResponseFacts& response() const { return response_; }

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t total, curl_off_t now,
                        curl_off_t, curl_off_t);

 private:
  Error configure(CURL* curl);
  Error finish(CURL* curl, CURLcode code);
  Error curlFailure(CURL* curl, CURLcode code);
  bool isFailureStatus(long status) const;
  Error createFile();
  Error flush();
  size_t takeBody(const char* data, size_t size);
  void noteResponse(CURL* curl);

  const std::string& path_;
  GrowingFile* growing_;
  const DownloadWords& words_;
  const DownloadLimits& limits_;
  Sha256* digest_;
  DownloadFailure outcome_;
  ResponseFacts response_;
  TransferProgress progress_;
  UniqueFd file_;
  uint64_t saved_ = 0;  // Bytes written to the file so far.
  std::vector<char> pending_;
  size_t pendingLen_ = 0;
  CURL* curl_ = nullptr;
  long badStatus_ = 0;  // A 404 or 5xx seen at the end of its headers.
  Error failure_;       // Met in a callback; takes precedence over libcurl's.
  char errorText_[CURL_ERROR_SIZE] = {};
};

// The archive's directory is ours, so whatever else is at the archive's name
// was left there: a link or another name of the file would carry the body
// (and its truncation) elsewhere, and a FIFO would block the open. Only a
// regular file of one name is emptied and written.
Error Transfer::createFile() {
  const int err =
      openInspected(AT_FDCWD, path_, O_WRONLY | O_CREAT | O_TRUNC, 0666, file_);
  if (err != 0) {
    return Error::fail(std::string(words_.creating) + ": " +
                       noFollowCause("open", path_, err));
  }
  if (growing_ != nullptr) growing_->created();
  return Error();
}

Error Transfer::flush() {
  const int werr = writeAll(file_.get(), pending_.data(), pendingLen_);
  if (werr != 0) {
    pendingLen_ = 0;
    return Error::fail(std::string(words_.saving) + ": " +
                       sysCause("write", path_, werr));
  }
  if (digest_ != nullptr) digest_->update(pending_.data(), pendingLen_);
  saved_ += pendingLen_;
  pendingLen_ = 0;
  if (growing_ != nullptr) growing_->wrote(saved_);
  return Error();
}

// Only the final response's body reaches here: libcurl drops the bodies of
// the redirects it follows.
size_t Transfer::takeBody(const char* data, size_t size) {
  if (!file_.valid()) failure_ = createFile();
  for (size_t done = 0; failure_.ok() && done < size;) {
    const size_t n = std::min(size - done, pending_.size() - pendingLen_);
    memcpy(pending_.data() + pendingLen_, data + done, n);
    pendingLen_ += n;
    done += n;
    if (pendingLen_ == pending_.size()) failure_ = flush();
  }
  return failure_.ok() ? size : 0;  // 0 makes libcurl stop the transfer.
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->takeBody(data, size * count);
}

// Only the body counts: libcurl's own count also takes in the bodies of the
// redirects it follows.
int Transfer::onProgress(void* self, curl_off_t total, curl_off_t, curl_off_t,
                         curl_off_t) {
  Transfer* t = static_cast<Transfer*>(self);
  t->progress_.update(ProgressClock::now(), t->saved_ + t->pendingLen_,
                      total > 0 ? static_cast<uint64_t>(total) : 0);
  return 0;
}

bool Transfer::isFailureStatus(long status) const {
  return status == 404 || status >= 500 ||
         (status == 429 && limits_.failOnTooManyRequests);
}

// At the end of each response's headers: a 404 or 5xx is never followed, so
// it is the final response, and the transfer stops before its body.
size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  Transfer* t = static_cast<Transfer*>(self);
  const size_t len = size * count;
  const bool endOfHeaders = (len == 2 && data[0] == '\r' && data[1] == '\n') ||
                            (len == 1 && data[0] == '\n');
  if (!endOfHeaders) return len;
  long status = 0;
  curl_easy_getinfo(t->curl_, CURLINFO_RESPONSE_CODE, &status);
  if (!t->isFailureStatus(status)) return len;
  t->badStatus_ = status;
  return 0;
}

Error Transfer::configure(CURL* curl) {
  curl_ = curl;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  ok = setUpHttps(curl, errorText_);
  set(CURLOPT_BUFFERSIZE, kCurlBufferSize);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, this);
  if (progress_.active()) {
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (limits_.stallSeconds > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, limits_.stallSeconds);
  }
  if (!ok) {
    return Error::fail(std::string(words_.downloading) +
                       ": setting up libcurl");
  }
  return Error();
}

Error Transfer::finish(CURL* curl, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (badStatus_ == 0 && code == CURLE_OK && !file_.valid() &&
      isFailureStatus(status)) {
    badStatus_ = status;
  }
  if (badStatus_ != 0) {
    outcome_.kind = DownloadFailure::Kind::kStatus;
    outcome_.status = badStatus_;
    return Error::fail(std::string(words_.downloading) +
                       ": server returned status code " +
                       std::to_string(badStatus_));
  }
  if (failure_.failed()) return failure_;
  if (code != CURLE_OK) return curlFailure(curl, code);
  if (!file_.valid()) return createFile();
  return flush();
}

// Failures of libcurl's own making rather than the network's.
bool isRefusal(CURLcode code) {
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_FAILED_INIT:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return false;
  }
}

// The low-speed limit and the limit on making a connection both end in a
// timeout; only the first comes once the request has gone out.
bool isStall(CURL* curl, CURLcode code, long stallSeconds) {
  curl_off_t sent = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
  return code == CURLE_OPERATION_TIMEDOUT && stallSeconds > 0 && sent > 0;
}

Error Transfer::curlFailure(CURL* curl, CURLcode code) {
  using Kind = DownloadFailure::Kind;
  outcome_.kind = isRefusal(code) ? Kind::kOther
                  : file_.valid() ? Kind::kCutBody
                                  : Kind::kNoResponse;
  if (file_.valid()) (void)flush();  // Keep what arrived.
  const std::string downloading = words_.downloading;
  if (isStall(curl, code, limits_.stallSeconds)) {
    return Error::fail(downloading + ": no data received for " +
                       std::to_string(limits_.stallSeconds) + " s");
  }
  const std::string cause = curlCause(code, errorText_);
  if (!file_.valid()) return Error::fail(downloading + ": " + cause);
  return Error::fail(std::string(words_.saving) + ": " + cause);
}

void Transfer::noteResponse(CURL* curl) {
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response_.status);
  const char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  response_.contentType = type != nullptr ? type : "";
  response_.bytes = saved_;
}

Error Transfer::run(CURL* curl) {
  Error err = configure(curl);
  if (err.ok()) err = finish(curl, curl_easy_perform(curl));
  noteResponse(curl);
  progress_.finish(saved_);
  outcome_.fileCreated = file_.valid();
  if (err.failed() && outcome_.kind == DownloadFailure::Kind::kNone) {
    outcome_.kind = DownloadFailure::Kind::kOther;
  }
  return err;
}

Error download(const std::string& url, const std::string& path, UniqueFd& file,
               GrowingFile* growing, const DownloadWords& words,
               const DownloadLimits& limits, Sha256* digest,
               DownloadFailure& failure, ResponseFacts& response) {
  // The handle goes first: it points into the transfer's error buffer.
  Transfer transfer(path, growing, words, limits, digest);
  failure.kind = DownloadFailure::Kind::kOther;
  const std::string downloading = words.downloading;
  CurlPtr curl(curl_easy_init());
  if (!curl) return Error::fail(downloading + ": curl_easy_init failed");
  if (curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return Error::fail(downloading + ": invalid address " + url);
  }
  Error err = transfer.run(curl.get());
  failure = transfer.outcome();
  response = transfer.response();
  if (err.failed()) return err;
  file = std::move(transfer.file());
  return Error();
}

}  // namespace

Error downloadToFile(const std::string& url, const std::string& path,
                     UniqueFd& file, GrowingFile* growing,
                     const DownloadWords& words, const DownloadLimits& limits,
                     DownloadFailure* failure, ResponseFacts* response,
                     Sha256* digest) {
  DownloadFailure outcome;
  ResponseFacts facts;
  Error err =
      download(url, path, file, growing, words, limits, digest, outcome, facts);
  if (failure != nullptr) *failure = err.failed() ? outcome : DownloadFailure();
  if (response != nullptr) *response = facts;
  if (growing != nullptr) {
    if (err.ok()) {
      growing->finished();
    } else {
      growing->failed();
    }
  }
  return err;
}

Error removeFailedDownload(const std::string& path,
                           const DownloadFailure& failure) {
  if (failure.fileCreated && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::fail(sysCause("unlink", path, errno));
  }
  return Error();
}

}  // namespace prebake
