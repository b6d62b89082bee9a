// Requests to the update service's API: one https GET of a small JSON answer
// into memory, with the downloads' rules for proxies, certificates and
// redirects (download/https_setup.h), the body bounded in size and in
// nesting, and the answer parsed as JSON. A failure says why in one line and
// keeps the final status, so that a caller can tell "no such build" (404)
// from a service that failed. Also the reading of the service's list of
// stable releases.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "download/http_download.h"

namespace prebake {

// The service's answers are a few hundred bytes; a larger body is refused.
inline constexpr size_t kApiAnswerLimit = 1024 * 1024;
// An answer that small has no reason to pause: without a stall limit of the
// run's, a request ends after this long without data.
inline constexpr long kApiStallSeconds = 30;

struct ApiLimits {
  size_t maxBytes = kApiAnswerLimit;
  // Seconds without a received byte after which the request fails.
  long stallSeconds = kApiStallSeconds;

  // The limits under a run's stall limit (0: none, and the default stays).
  static ApiLimits withStall(long runStallSeconds);
};

struct ApiAnswer {
  // Success, or the cause of the failure, for the caller to put its context
  // in front of:
  //   "server returned status code <N>" (any final status but 2xx)
  //   "no data received for <S> s"
  //   "the answer is larger than <N> bytes"
  //   "the answer is nested deeper than <N> levels"
  //   "the answer is not JSON (Content-Type <type>)"
  //   "the answer is not a JSON object" (fetchJSONObject only)
  //   libcurl's text for a failed transfer or a refused redirect
  Error error;
  // The final response's status; 0 when no response came.
  long status = 0;
  // On success, the parsed body.
  nlohmann::json value;
};

// The address of an API path below the update service's base address
// (download/update_url.h): "<base>/api/<path>".
std::string updateApiURL(std::string_view base, std::string_view path);

// GETs url (https only) and parses its body as any JSON value.
// curl_global_init must have run before.
ApiAnswer fetchJSON(const std::string& url,
                    const ApiLimits& limits = ApiLimits());
// The same for an answer that must be a JSON object.
ApiAnswer fetchJSONObject(const std::string& url,
                          const ApiLimits& limits = ApiLimits());

// A version's numbers: major, minor, patch (or fewer). They compare as
// numbers, so 1.96.10 is newer than 1.96.2.
using VersionNumbers = std::array<uint32_t, 3>;

// The numbers of text when it is exactly `parts` (1 to 3) dot-separated
// plain numbers: digits, no leading zero but in "0" itself, at most nine
// of them. The parts not given are 0.
std::optional<VersionNumbers> plainVersion(std::string_view text, int parts);

// A release as the service's list names it.
struct ListedRelease {
  std::string name;  // "1.96.2"
  VersionNumbers numbers;
};

// The address of the list of stable releases, a JSON array of version
// strings: "<base>/api/releases/stable".
std::string releaseListURL(std::string_view base);

// The releases of the list's answer, in its order: the entries that are
// plain X.Y.Z strings; any other entry is skipped. An answer that is no
// array fails with "the release list is <its type>" ("an object").
Error readReleaseList(const nlohmann::json& answer,
                      std::vector<ListedRelease>& releases);

// How a failed request ended, in a download's terms, so that the retry rules
// of downloads apply to it: a failing status as kStatus, no response as
// kNoResponse, a body that broke off as kCutBody, and an answer that came
// whole but is not what it must be as kOther.
DownloadFailure::Kind failureKindOf(const ApiAnswer& answer);

}  // namespace prebake
