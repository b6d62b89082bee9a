// The download room (download/): getting an archive from the update service
// or from the download cache. It owns the HTTPS transfer (this file) and the
// cache (cache.h); it writes into files that the unpack room hands it and
// knows nothing of what an archive holds.
//
// HTTP download of one server archive on libcurl: one GET over https only
// (every redirect hop included, at most ten hops), proxies and certificate
// store as the environment sets them, no time limit on the transfer unless
// the caller sets a stall limit. The body goes to a file through a large
// buffer, in large writes. A failure also tells, besides its text, how the
// transfer ended, so that a caller can decide whether to try again.
#pragma once

#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "download/progress.h"
#include "download/response_facts.h"
#include "unpack/growing_file.h"

namespace prebake {

// The words that begin a download's error texts; the server archive's by
// default, so that another archive's failures say which download failed.
struct DownloadWords {
  const char* downloading = "error downloading binary";
  const char* creating = "error creating file";
  const char* saving = "error saving binary";
};

// What the run may ask of every transfer beyond the defaults.
struct DownloadLimits {
  // Seconds without a received byte after which the transfer fails (curl's
  // low-speed limit); 0: no limit.
  long stallSeconds = 0;
  // A 429 fails like a 5xx, before its body, instead of being saved.
  bool failOnTooManyRequests = false;
  // Hears how far the transfer is, and prints its progress lines under
  // progressLabel ("VS Code server binary at commit <c>"); null: no lines.
  ProgressReporter* progress = nullptr;
  std::string progressLabel;
};

// How a failed download ended, as the transfer knows it.
struct DownloadFailure {
  enum class Kind {
    kNone,        // No failure of the transfer (or it did not run).
    kNoResponse,  // The network failed before the body began: no connection,
                  // a reset, a TLS, DNS or proxy failure, a stall.
    kStatus,      // The server answered with a failing status.
    kCutBody,     // The body broke off: a close before the announced length,
                  // a broken chunked body, a reset, a stall.
    kOther,       // A redirect refused (the hop limit, a scheme other than
                  // https), or the file could not be created or written.
  };
  Kind kind = Kind::kNone;
  long status = 0;           // With kStatus.
  bool fileCreated = false;  // The file at path was created or emptied.
};

// Fetches url and saves the final response's body at path (created 0666,
// emptied if present) when that body starts, or after a transfer without
// body. Status 404 and 500 or above (429 too, when the limits say so) fail
// before the file exists. On success file holds the saved file, still open.
// Error texts:
//   "error downloading binary: %v" (no response, or status 404/5xx)
//   "error downloading binary: no data received for <S> s" (a stall)
//   "error creating file: %v"
//   "error saving binary: %v" (the transfer broke after the file exists;
//                              what arrived stays in the file)
// When growing is given, it hears of the file's creation and of every write
// as they happen, and at the end that the file is finished (success) or has
// failed (any error), so that a reader can follow the file as it grows.
// words replaces the three beginnings above. A failure sets *failure when
// given; a saved body sets *response, when given, to what the final
// response was. curl_global_init must have run before.
Error downloadToFile(const std::string& url, const std::string& path,
                     UniqueFd& file, GrowingFile* growing = nullptr,
                     const DownloadWords& words = DownloadWords(),
                     const DownloadLimits& limits = {},
                     DownloadFailure* failure = nullptr,
                     ResponseFacts* response = nullptr);

// Removes the file at path that a failed downloadToFile left, when that
// download created or emptied it; a file it never reached stays. The cause
// names the failed call.
Error removeFailedDownload(const std::string& path,
                           const DownloadFailure& failure);

}  // namespace prebake
