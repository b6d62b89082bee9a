/*
 * Checks the interval setting, the moments at which a transfer's lines fall due, and the wording
 * of lines and summary. Time is passed in as made-up points on the clock, so hours of transfer are
 * tested without sleeping. The calls on one transfer build on each other, since every printed line
 * moves the state that the next is measured from.
 */
#include "download/progress.h"

#include <gtest/gtest.h>

namespace prebake {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProgressTest, SettingIsAnIntervalFromZeroTo3600) {
  const struct {
    const char* value;
    long interval;
    const char* error;  // nullptr: accepted.
  } cases[] = {
      {nullptr, 30, nullptr},
      {"", 30, nullptr},
      {"0", 0, nullptr},
      {"1", 1, nullptr},
      {"3600", 3600, nullptr},
      {"3601", 30,
       "Invalid VSCODE_PREBAKE_PROGRESS \"3601\": expected a whole number "
       "from 0 to 3600"},
      {"-5", 30,
       "Invalid VSCODE_PREBAKE_PROGRESS \"-5\": expected a whole number from "
       "0 to 3600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ProgressReporter reporter;
    Error err = reporter.prepare(c.value);
    EXPECT_EQ(err.failed() ? err.message() : "", c.error ? c.error : "");
    // After a refused value the interval is 30, the same as when nothing is set.
    EXPECT_EQ(reporter.intervalSeconds(), c.interval);
  }
}

TEST(ProgressTest, OneLineForEachIntervalTheTransferHasRun) {
  ProgressReporter reporter;
  ASSERT_TRUE(reporter.prepare("30").ok());
  const ProgressClock::time_point t0{};
  TransferProgress transfer(&reporter, "VS Code server binary at commit c", t0);
  // Nothing before the first 30 s, however often the callback comes.
  EXPECT_EQ(transfer.lineDue(t0 + seconds(1), 1000000, 0), "");
  // One millisecond short of the mark. The bytes passed here leave no trace, because a call that
  // prints nothing does not touch the rate's starting point.
  EXPECT_EQ(transfer.lineDue(t0 + milliseconds(29999), 9000000, 0), "");
  // The rate counts from the start: 12.3 MB in 30 s is 0.41, shown as 0.4.
  EXPECT_EQ(transfer.lineDue(t0 + seconds(30), 12300000, 55000000),
            "Downloading VS Code server binary at commit c: 12.3 of 55.0 MB, "
            "0.4 MB/s");
  EXPECT_EQ(transfer.lineDue(t0 + seconds(31), 13000000, 55000000), "");
  // A late callback keeps the rhythm, and the rate is the last stretch's.
  EXPECT_EQ(transfer.lineDue(t0 + seconds(62), 44300000, 0),
            "Downloading VS Code server binary at commit c: 44.3 MB so far, "
            "1.0 MB/s");
  // The line at 62 s was for the mark at 60 s, so the next is due at 90 s and not at 92 s.
  EXPECT_EQ(transfer.lineDue(t0 + seconds(89), 44300000, 0), "");
  // A stalled transfer still reports, at 0 MB/s; marks slept through go.
  EXPECT_EQ(transfer.lineDue(t0 + seconds(151), 44300000, 0),
            "Downloading VS Code server binary at commit c: 44.3 MB so far, "
            "0.0 MB/s");
  // The call at 151 s used up the marks at 90, 120 and 150 s with a single line, which leaves 180
  // s as the next.
  EXPECT_EQ(transfer.lineDue(t0 + seconds(179), 44300000, 0), "");
  EXPECT_NE(transfer.lineDue(t0 + seconds(180), 44300000, 0), "");
}

TEST(ProgressTest, NoLinesWhenOffOrWithoutReporter) {
  ProgressReporter off;
  ASSERT_TRUE(off.prepare("0").ok());
  const ProgressClock::time_point t0{};
  TransferProgress quiet(&off, "x", t0);
  TransferProgress none(nullptr, "x", t0);
  EXPECT_FALSE(none.active());
  // The two transfers stay silent for different reasons: one has an interval of 0, the other has
  // no reporter.
  for (int s : {0, 30, 3600, 100000}) {
    EXPECT_EQ(quiet.lineDue(t0 + seconds(s), 5, 10), "");
    EXPECT_EQ(none.lineDue(t0 + seconds(s), 5, 10), "");
  }
}

TEST(ProgressTest, SummaryLine) {
  EXPECT_EQ(summaryLine(2, 5, 385000000, 41.24),
            "Provisioned 7 VS Code servers (2 from the cache, 5 downloaded, "
            "385.0 MB in 41.2 s) and installed into each");
  // Kept servers count towards the total, 3 + 1 + 1 = 5, though they were neither downloaded nor
  // cached.
  EXPECT_EQ(summaryLine(1, 1, 0, 2, 3),
            "Provisioned 5 VS Code servers (3 kept, 1 from the cache, 1 "
            "downloaded, 0.0 MB in 2.0 s) and installed into each");
  EXPECT_EQ(summaryLine(0, 1, 64123456, 3),
            "Provisioned 1 VS Code server (0 from the cache, 1 downloaded, "
            "64.1 MB in 3.0 s) and installed into each");
  EXPECT_EQ(summaryLine(0, 1, 64123456, 3, 0, false),
            "Provisioned 1 VS Code server (0 from the cache, 1 downloaded, "
            "64.1 MB in 3.0 s)");
}

}  // namespace
}  // namespace prebake
