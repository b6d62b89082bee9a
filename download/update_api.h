// Requests to the update service's API: one https GET of a small JSON answer
// into memory, with the downloads' rules for proxies, certificates and
// redirects (download/https_setup.h), the body bounded in size, and the
// answer parsed as a JSON object. A failure says why in one line and keeps
// the final status, so that a caller can tell "no such build" (404) from a
// service that failed.
#pragma once

#include <stddef.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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
  //   "the answer is not a JSON object"
  //   libcurl's text for a failed transfer or a refused redirect
  Error error;
  // The final response's status; 0 when no response came.
  long status = 0;
  // On success, the parsed body.
  nlohmann::json object;
};

// The address of an API path below the update service's base address
// (download/update_url.h): "<base>/api/<path>".
std::string updateApiURL(std::string_view base, std::string_view path);

// GETs url (https only) and parses its body. curl_global_init must have run
// before.
ApiAnswer fetchJSONObject(const std::string& url,
                          const ApiLimits& limits = ApiLimits());

// How a failed request ended, in a download's terms, so that the retry rules
// of downloads apply to it: a failing status as kStatus, no response as
// kNoResponse, a body that broke off as kCutBody, and an answer that came
// whole but is not what it must be as kOther.
DownloadFailure::Kind failureKindOf(const ApiAnswer& answer);

}  // namespace prebake
