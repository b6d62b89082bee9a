/*
 * Runs a download again after failures that may pass, with growing waits in between. RetryPolicy
 * holds the two settings and turns them into the limits of each transfer. runAttempts drives the
 * loop: the attempt fills in a DownloadFailure, canPass judges it, startClean clears the remains,
 * and retryWaitTenths sets the pause. Waits are counted in whole tenths of a second, so the line
 * printed and the time slept agree.
 */
#include "download/retry.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>
#include <thread>

#include "common/console.h"
#include "common/number_setting.h"

namespace prebake {

namespace {

constexpr int kMaxRetries = 10;
constexpr long kMaxStallSeconds = 3600;
// In tenths: 300 is 30 s, before the random part is added.
constexpr int kMaxWaitTenths = 300;

// A uniform value in [0, 1); each thread draws from an engine of its own.
double jitter() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string tenthsText(int tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

Error RetryPolicy::prepare(const char* retriesValue, const char* stallValue) {
  Error err = readRetries(retriesValue);
  // The first bad setting ends the reading, so one line is reported even if both are bad.
  if (err.failed()) return err;
  return readStallSeconds(stallValue);
}

Error RetryPolicy::readRetries(const char* value) {
  long number = 0;
  Error err = parseNumberSetting("VSCODE_PREBAKE_RETRIES", value, 0,
                                 kMaxRetries, 0, number);
  // The parser fills a long; the accepted range of 0 to 10 fits the int.
  retries = static_cast<int>(number);
  return err;
}

Error RetryPolicy::readStallSeconds(const char* value) {
  return parseNumberSetting("VSCODE_PREBAKE_STALL_SECONDS", value, 1,
                            kMaxStallSeconds, 0, stallSeconds);
}

DownloadLimits RetryPolicy::limits(ProgressReporter* progress,
                                   std::string progressLabel) const {
  DownloadLimits limits;
  limits.stallSeconds = stallSeconds;
  limits.progress = progress;
  limits.progressLabel = std::move(progressLabel);
  // Without retries a 429 is saved as the archive, as any other 4xx but 404.
  limits.failOnTooManyRequests = retries > 0;
  return limits;
}

bool canPass(const DownloadFailure& failure) {
  using Kind = DownloadFailure::Kind;
  switch (failure.kind) {
    case Kind::kNoResponse:
    case Kind::kCutBody:
      return true;
    case Kind::kStatus:
      return failure.status == 429 || failure.status >= 500;
    case Kind::kNone:
    case Kind::kOther:
      return false;
  }
  // Reached only by a value that is none of the enumerators; it counts as final.
  return false;
}

int retryWaitTenths(int retry, double jitter) {
  // The upper clamp keeps the shift within an int however large retry is; the lower one keeps it
  // from being negative.
  const int exponent = std::clamp(retry - 1, 0, 10);
  const int base = std::min(10 << exponent, kMaxWaitTenths);
  // For retry 3 the base is 40; a jitter of 0.5 adds 10, giving 50 tenths or 5.0 s. From retry 6
  // on the base is 300, so the wait is at most 45 s.
  return base + static_cast<int>(base / 2 * std::clamp(jitter, 0.0, 1.0));
}

Error runAttempts(const RetryPolicy& policy, const std::string& what,
                  const Attempt& attempt, const StartClean& startClean,
                  const ReportLine& report) {
  for (int retry = 1;; ++retry) {
    // A new object each round, so the verdict rests on this attempt alone.
    DownloadFailure failure;
    Error err = attempt(failure);
    // With two retries, the attempts run with retry at 1, 2 and 3, and the third returns whatever
    // its result. What a final failure left behind is not cleared here, as startClean runs only
    // when another attempt follows.
    if (err.ok() || retry > policy.retries || !canPass(failure)) return err;
    Error cleared = startClean(failure);
    if (cleared.failed()) return cleared;
    const int tenths = retryWaitTenths(retry, jitter());
    // The number shown is that of the attempt to come: after the first failure with two retries it
    // reads "attempt 2 of 3".
    const std::string line =
        "Retrying download of " + what + " in " + tenthsText(tenths) +
        " s (attempt " + std::to_string(retry + 1) + " of " +
        std::to_string(policy.retries + 1) + "): " + err.message();
    if (report) {
      report(line);
    } else {
      writeOut(line + "\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tenths * 100));
  }
}

}  // namespace prebake
