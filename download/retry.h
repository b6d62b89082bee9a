// Retries of a download: the run's policy (VSCODE_PREBAKE_RETRIES and
// VSCODE_PREBAKE_STALL_SECONDS, read once at start), which failures another
// attempt may cure, the wait before each retry, and the loop of attempts.
// What an attempt does, and what it leaves that the next must clear, is the
// caller's: this file only decides whether and when to run it again.
//
// A failure can pass when no response came (connection, TLS, DNS, a stall),
// when the status is 429 or 500 and above, or when the body broke off. A 404,
// any other status, a refused redirect, a local file failure and an archive
// that arrived whole but does not unpack are final. The wait before retry k
// is 2^(k-1) s, at most 30 s, lengthened by a random part of up to half of
// it, so that runs that failed together do not come back together.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "download/http_download.h"

namespace prebake {

struct RetryPolicy {
  int retries = 0;        // Attempts after the first; 0: one attempt.
  long stallSeconds = 0;  // 0: no stall limit.

  // Reads both settings (null or empty: the default above). A bad value is
  // the line to print: `Invalid <name> "<value>": expected a whole number
  // from <min> to <max>`.
  Error prepare(const char* retriesValue, const char* stallValue);
  // Each of the two alone.
  Error readRetries(const char* value);
  Error readStallSeconds(const char* value);

  // What every transfer of the run is set up with; progress, when given,
  // hears of the transfer and names it progressLabel in its lines.
  DownloadLimits limits(ProgressReporter* progress = nullptr,
                        std::string progressLabel = {}) const;
};

// Whether another attempt may succeed after a download that failed so.
bool canPass(const DownloadFailure& failure);

// The wait before retry number `retry` (1 for the first), in tenths of a
// second; jitter, in [0, 1), picks the random part.
int retryWaitTenths(int retry, double jitter);

// One attempt; it describes a failure of its download in failure.
using Attempt = std::function<Error(DownloadFailure& failure)>;
// Clears what a failed attempt left, before the next one.
using StartClean = std::function<Error(const DownloadFailure& failure)>;

// Takes a line to show, without its line break.
using ReportLine = std::function<void(const std::string& line)>;

// Runs attempt until it succeeds, fails finally, or the retries are spent,
// and returns its last result. Before each retry it calls startClean (whose
// failure ends the attempts), prints "Retrying download of <what> in <s> s
// (attempt <k> of <retries+1>): <the failure's text>" (to standard output,
// or through report when given) and waits.
Error runAttempts(const RetryPolicy& policy, const std::string& what,
                  const Attempt& attempt, const StartClean& startClean,
                  const ReportLine& report = nullptr);

}  // namespace prebake
