/*
 * Decides when a running transfer is due a progress line, formats it, and keeps the tally for the
 * closing summary. Each transfer passes its byte counts to a TransferProgress, which holds its own
 * timing state and needs no lock. When the transfer ends, finish adds its bytes to the shared
 * ProgressReporter. There a mutex guards the set of counted commits, and the totals are atomic.
 * The reporter's prepare has to run before transfers are constructed, since they copy the interval
 * then.
 */
#include "download/progress.h"

#include <stdio.h>

#include "common/console.h"
#include "common/number_setting.h"

namespace prebake {

namespace {

constexpr long kDefaultInterval = 30;
constexpr long kMaxInterval = 3600;

std::string oneDecimal(double value) {
  char text[32];
  // The largest uint64_t, shown in megabytes, takes 16 characters, so byte counts fit well within
  // the buffer.
  snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string megabytes(uint64_t bytes) {
  return oneDecimal(static_cast<double>(bytes) / 1e6);
}

}  // namespace

Error ProgressReporter::prepare(const char* value) {
  start_ = ProgressClock::now();
  // Any non-empty value asks for the summary, "0" included: that setting silences the progress
  // lines but still ends the run with a summary.
  summary_ = value != nullptr && *value != '\0';
  return parseNumberSetting("VSCODE_PREBAKE_PROGRESS", value, 0, kMaxInterval,
                            kDefaultInterval, intervalSeconds_);
}

void ProgressReporter::countServer(const std::string& commitHash,
                                   ServerSource source) {
  {
    std::lock_guard lock(countedMu_);
    // The insertion is both the test and the mark, so of two workers reporting one commit just the
    // first goes on. The lock can end here because the counters below are atomic.
    if (!counted_.insert(commitHash).second) return;
  }
  switch (source) {
    case ServerSource::kDownloaded:
      ++downloaded_;
      break;
    case ServerSource::kCache:
      ++fromCache_;
      break;
    case ServerSource::kKept:
      ++kept_;
      break;
  }
}

void ProgressReporter::countBytes(uint64_t bytes) { bytes_ += bytes; }

void ProgressReporter::printSummary(bool installed) const {
  if (!summary_) return;
  const std::chrono::duration<double> took = ProgressClock::now() - start_;
  writeOut(summaryLine(fromCache_, downloaded_, bytes_, took.count(), kept_,
                       installed) +
           "\n");
}

TransferProgress::TransferProgress(ProgressReporter* reporter,
                                   std::string label,
                                   ProgressClock::time_point start)
    : reporter_(reporter), label_(std::move(label)), lastTime_(start) {
  // Without a reporter the interval stays zero; lineDue returns early in that case and in the case
  // of a zero setting.
  if (reporter_ != nullptr)
    interval_ = std::chrono::seconds(reporter_->intervalSeconds());
  nextLine_ = start + interval_;
}

void TransferProgress::update(ProgressClock::time_point now, uint64_t received,
                              uint64_t total) {
  const std::string line = lineDue(now, received, total);
  if (!line.empty()) writeOut(line + "\n");
}

std::string TransferProgress::lineDue(ProgressClock::time_point now,
                                      uint64_t received, uint64_t total) {
  if (reporter_ == nullptr || interval_.count() == 0 || now < nextLine_) {
    return "";
  }
  // The rate since the last line, so that a stall shows as one.
  const std::chrono::duration<double> since = now - lastTime_;
  // The subtraction is unsigned, so received must not be lower than it was at the last line. The
  // check on since avoids a division by zero.
  const double rate =
      since.count() > 0 ? (received - lastReceived_) / since.count() : 0;
  // The lines keep to the transfer's own rhythm: a late callback does not
  // shift the next one, and marks it slept through are dropped.
  while (nextLine_ <= now) nextLine_ += interval_;
  // Stores the actual time rather than the mark, so the next rate is divided by the time that
  // really passed.
  lastTime_ = now;
  lastReceived_ = received;
  return progressLine(label_, received, total, rate);
}

void TransferProgress::finish(uint64_t received) {
  // Adds the whole transfer's total, so it is to be called once for each transfer; a second call
  // would count the bytes again.
  if (reporter_ != nullptr) reporter_->countBytes(received);
}

std::string progressLine(const std::string& label, uint64_t received,
                         uint64_t total, double bytesPerSecond) {
  std::string line = "Downloading " + label + ": " + megabytes(received);
  line += total > 0 ? " of " + megabytes(total) + " MB" : " MB so far";
  return line + ", " + oneDecimal(bytesPerSecond / 1e6) + " MB/s";
}

std::string summaryLine(int fromCache, int downloaded, uint64_t bytes,
                        double seconds, int kept, bool installed) {
  // The total is the sum of the three sources, so a lone cached server reads "Provisioned 1 VS
  // Code server (1 from the cache, 0 downloaded, ...".
  const int servers = fromCache + downloaded + kept;
  return "Provisioned " + std::to_string(servers) + " VS Code server" +
         (servers == 1 ? "" : "s") + " (" +
         (kept > 0 ? std::to_string(kept) + " kept, " : "") +
         std::to_string(fromCache) + " from the cache, " +
         std::to_string(downloaded) + " downloaded, " + megabytes(bytes) +
         " MB in " + oneDecimal(seconds) + " s)" +
         (installed ? " and installed into each" : "");
}

}  // namespace prebake
