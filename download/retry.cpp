#include "download/retry.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>
#include <thread>

#include "common/console.h"
#include "common/quote.h"

namespace prebake {

namespace {

constexpr int kMaxRetries = 10;
constexpr long kMaxStallSeconds = 3600;
constexpr int kMaxWaitTenths = 300;

// A whole number of decimal digits from min to max; null or empty is def.
Error parseSetting(std::string_view name, const char* value, long min, long max,
                   long def, long& out) {
  out = def;
  if (value == nullptr || *value == '\0') return Error();
  const std::string_view text = value;
  long number = 0;
  // Beyond five digits no value can be in range, and none can overflow.
  bool ok = text.size() <= 5;
  for (const char c : text) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) number = number * 10 + (c - '0');
  }
  if (!ok || number < min || number > max) {
    return Error::fail("Invalid " + std::string(name) + " " + quoted(text) +
                       ": expected a whole number from " + std::to_string(min) +
                       " to " + std::to_string(max));
  }
  out = number;
  return Error();
}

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
  long value = 0;
  Error err = parseSetting("VSCODE_PREBAKE_RETRIES", retriesValue, 0,
                           kMaxRetries, 0, value);
  if (err.failed()) return err;
  retries = static_cast<int>(value);
  return parseSetting("VSCODE_PREBAKE_STALL_SECONDS", stallValue, 1,
                      kMaxStallSeconds, 0, stallSeconds);
}

DownloadLimits RetryPolicy::limits() const {
  DownloadLimits limits;
  limits.stallSeconds = stallSeconds;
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
  return false;
}

int retryWaitTenths(int retry, double jitter) {
  const int exponent = std::clamp(retry - 1, 0, 10);
  const int base = std::min(10 << exponent, kMaxWaitTenths);
  return base + static_cast<int>(base / 2 * std::clamp(jitter, 0.0, 1.0));
}

Error runAttempts(const RetryPolicy& policy, const std::string& what,
                  const Attempt& attempt, const StartClean& startClean) {
  for (int retry = 1;; ++retry) {
    DownloadFailure failure;
    Error err = attempt(failure);
    if (err.ok() || retry > policy.retries || !canPass(failure)) return err;
    Error cleared = startClean(failure);
    if (cleared.failed()) return cleared;
    const int tenths = retryWaitTenths(retry, jitter());
    writeOut("Retrying download of " + what + " in " + tenthsText(tenths) +
             " s (attempt " + std::to_string(retry + 1) + " of " +
             std::to_string(policy.retries + 1) + "): " + err.message() + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(tenths * 100));
  }
}

}  // namespace prebake
