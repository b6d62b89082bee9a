// The SHA-256 that the update service publishes for a build: the build's
// metadata, GET <base>/api/versions/commit:<commit>/<build>/stable
// (<build> such as server-linux-x64 or cli-alpine-arm64), a JSON object
// whose "version" is the commit and whose "sha256hash" is the archive's
// digest in hex. The request keeps the downloads' rules for proxies,
// certificates and redirects (download/update_api.h).
#pragma once

#include <string>

#include "common/error.h"
#include "download/http_download.h"

namespace prebake {

struct PublishedDigest {
  std::string url;  // The metadata's address.
  std::string hex;  // The digest, in lower case.
};

// The metadata's address for a build of a commit, below the update
// service's base address.
std::string metadataURL(const std::string& updateBase,
                        const std::string& commitHash,
                        const std::string& build);

// Fetches the metadata at url and takes the digest of commitHash from it.
// A failure is "<address>: <cause>", the cause as fetchJSONObject gives it,
// or "no sha256hash", "sha256hash <value> is not a SHA-256 digest",
// "version <value> is not the commit <commit>" (a string value quoted, any
// other by its type: "an array"); failure tells how the request ended, as
// failureKindOf gives it. The request keeps to the run's stall limit, or
// without one to kApiStallSeconds. curl_global_init must have run before.
Error fetchPublishedDigest(const std::string& url,
                           const std::string& commitHash,
                           const DownloadLimits& limits, PublishedDigest& out,
                           DownloadFailure& failure);

}  // namespace prebake
