// The download room (download/): getting an archive from the update service
// or from the download cache. It owns the HTTPS transfer (this file) and the
// cache (cache.h); it writes into files that the unpack room hands it and
// knows nothing of what an archive holds.
//
// HTTP download of one server archive on libcurl: one GET over https only
// (every redirect hop included, at most ten hops), proxies and certificate
// store as the environment sets them, no time limit on the transfer. The
// body goes to a file through a large buffer, in large writes.
#pragma once

#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "unpack/growing_file.h"

namespace prebake {

// The words that begin a download's error texts; the server archive's by
// default, so that another archive's failures say which download failed.
struct DownloadWords {
  const char* downloading = "error downloading binary";
  const char* creating = "error creating file";
  const char* saving = "error saving binary";
};

// Fetches url and saves the final response's body at path (created 0666,
// emptied if present) when that body starts, or after a transfer without
// body. Status 404 and 500 or above fail before the file exists. On success
// file holds the saved file, still open. Error texts:
//   "error downloading binary: %v" (no response, or status 404/5xx)
//   "error creating file: %v"
//   "error saving binary: %v" (the transfer broke after the file exists;
//                              what arrived stays in the file)
// When growing is given, it hears of the file's creation and of every write
// as they happen, and at the end that the file is finished (success) or has
// failed (any error), so that a reader can follow the file as it grows.
// words replaces the three beginnings above. curl_global_init must have run
// before.
Error downloadToFile(const std::string& url, const std::string& path,
                     UniqueFd& file, GrowingFile* growing = nullptr,
                     const DownloadWords& words = DownloadWords());

}  // namespace prebake
