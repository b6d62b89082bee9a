// Download progress: a line every interval for each transfer that has run
// that long, so that the log of a slow build tells a busy download from a
// stalled one, and the tally behind the run's summary line. One reporter
// serves every worker; each transfer feeds it from libcurl's progress
// callback through a TransferProgress of its own, and every line is written
// whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"

namespace prebake {

using ProgressClock = std::chrono::steady_clock;

// Where a server in place came from.
enum class ServerSource { kDownloaded, kCache, kKept };

class ProgressReporter {
 public:
  // Reads VSCODE_PREBAKE_PROGRESS: the interval in seconds, 1 to 3600, or 0
  // for no progress lines. Null or empty: every 30 s, and no summary line.
  // A bad value is the line to print. The run's time counts from here.
  Error prepare(const char* value);

  long intervalSeconds() const { return intervalSeconds_; }

  // The server of commitHash is in place: downloaded, from the cache, or
  // kept from before. A commit listed again is one server, counted once,
  // as it came the first time.
  void countServer(const std::string& commitHash, ServerSource source);
  // A transfer has ended after receiving this many bytes of body.
  void countBytes(uint64_t bytes);

  // Once the run has succeeded: the summary line, when the setting was
  // given; installed is false when no extension was to be installed.
  void printSummary(bool installed = true) const;

 private:
  long intervalSeconds_ = 30;
  bool summary_ = false;
  ProgressClock::time_point start_ = ProgressClock::now();
  std::mutex countedMu_;
  std::set<std::string> counted_;  // Commits whose server is counted.
  std::atomic<int> fromCache_{0};
  std::atomic<int> downloaded_{0};
  std::atomic<int> kept_{0};
  std::atomic<uint64_t> bytes_{0};
};

// One transfer's progress, as the transfer sees it: its label names it in
// the lines ("VS Code server binary at commit <c>"). Without a reporter it
// prints nothing and counts nothing; with an interval of 0 it only counts.
class TransferProgress {
 public:
  TransferProgress(ProgressReporter* reporter, std::string label,
                   ProgressClock::time_point start = ProgressClock::now());

  bool active() const { return reporter_ != nullptr; }

  // At every progress callback: received bytes of body so far, and the
  // announced length (0: unknown). Prints a line once for each interval the
  // transfer has run.
  void update(ProgressClock::time_point now, uint64_t received, uint64_t total);
  // The same without printing: the line that is due now (without its line
  // break), or empty.
  std::string lineDue(ProgressClock::time_point now, uint64_t received,
                      uint64_t total);
  // When the transfer ends, whichever way.
  void finish(uint64_t received);

 private:
  ProgressReporter* reporter_;
  std::string label_;
  ProgressClock::duration interval_{};
  ProgressClock::time_point nextLine_;
  ProgressClock::time_point lastTime_;
  uint64_t lastReceived_ = 0;
};

// "Downloading <label>: 12.3 of 55.0 MB, 4.1 MB/s"; with an unknown length
// (total 0) "12.3 MB so far" in place of "12.3 of 55.0 MB". MB are 10^6
// bytes.
std::string progressLine(const std::string& label, uint64_t received,
                         uint64_t total, double bytesPerSecond);

// "Provisioned 7 VS Code servers (2 from the cache, 5 downloaded, 385.0 MB
// in 41.2 s) and installed into each".
// Servers kept from an earlier run are named first when there are some:
// "(3 kept, 2 from the cache, ...)". Without installed, the line ends at the
// parenthesis.
std::string summaryLine(int fromCache, int downloaded, uint64_t bytes,
                        double seconds, int kept = 0, bool installed = true);

}  // namespace prebake
