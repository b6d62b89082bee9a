/*
 * Checks the retry settings, the choice of failures worth repeating, the length of the waits and
 * the limits handed to a transfer. The jitter is passed in as a number, which makes the waits
 * exact and repeatable. The loop of attempts, with its real sleeping, is not exercised here.
 */
#include "download/retry.h"

#include <gtest/gtest.h>

namespace prebake {
namespace {

TEST(RetryPolicyTest, SettingsAreWholeNumbersInRange) {
  const struct {
    // Null stands for an unset variable and must give the same result as an empty one.
    const char* retries;
    const char* stall;
    int wantRetries;
    long wantStall;
    const char* error;  // nullptr: accepted.
  } cases[] = {
      {nullptr, nullptr, 0, 0, nullptr},
      {"", "", 0, 0, nullptr},
      {"0", "1", 0, 1, nullptr},
      {"10", "3600", 10, 3600, nullptr},
      {"03", "0060", 3, 60, nullptr},
      {"11", nullptr, 0, 0,
       "Invalid VSCODE_PREBAKE_RETRIES \"11\": expected a whole number from "
       "0 to 10"},
      {"x", nullptr, 0, 0,
       "Invalid VSCODE_PREBAKE_RETRIES \"x\": expected a whole number from 0 "
       "to 10"},
      {"1.5", nullptr, 0, 0,
       "Invalid VSCODE_PREBAKE_RETRIES \"1.5\": expected a whole number from "
       "0 to 10"},
      {"99999999999999999999", nullptr, 0, 0,
       "Invalid VSCODE_PREBAKE_RETRIES \"99999999999999999999\": expected a "
       "whole number from 0 to 10"},
      {"2", "0", 2, 0,
       "Invalid VSCODE_PREBAKE_STALL_SECONDS \"0\": expected a whole number "
       "from 1 to 3600"},
      {"2", "3601", 2, 0,
       "Invalid VSCODE_PREBAKE_STALL_SECONDS \"3601\": expected a whole "
       "number from 1 to 3600"},
      {"2", "-5", 2, 0,
       "Invalid VSCODE_PREBAKE_STALL_SECONDS \"-5\": expected a whole number "
       "from 1 to 3600"},
  };
  // Leading zeros are accepted and read as decimal, so "0060" is 60. The value of twenty digits
  // must be refused by the range message and not wrap round to some number within it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.retries ? c.retries : "(unset)") + " / " +
                 (c.stall ? c.stall : "(unset)"));
    RetryPolicy policy;
    Error err = policy.prepare(c.retries, c.stall);
    EXPECT_EQ(err.message(), c.error ? c.error : "");
    // Where only the stall value is bad, retries keeps the 2 already read, because the two
    // settings are read in turn; a bad retries value leaves both at 0.
    EXPECT_EQ(policy.retries, c.wantRetries);
    EXPECT_EQ(policy.stallSeconds, c.wantStall);
  }
}

TEST(RetryPolicyTest, WhichFailuresCanPass) {
  using Kind = DownloadFailure::Kind;
  // The status decides only for kStatus: 429 passes although it lies below 500, while 403 and 404
  // are final. The other kinds carry 0 here, as canPass does not look at their status.
  const struct {
    Kind kind;
    long status;
    bool passes;
  } cases[] = {
      {Kind::kNoResponse, 0, true}, {Kind::kCutBody, 0, true},
      {Kind::kStatus, 500, true},   {Kind::kStatus, 503, true},
      {Kind::kStatus, 599, true},   {Kind::kStatus, 429, true},
      {Kind::kStatus, 404, false},  {Kind::kStatus, 403, false},
      {Kind::kOther, 0, false},     {Kind::kNone, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " +
                 std::to_string(c.status));
    DownloadFailure failure;
    failure.kind = c.kind;
    failure.status = c.status;
    EXPECT_EQ(canPass(failure), c.passes);
  }
}

// The wait doubles from 1 s up to 30 s; the random part adds up to half.
TEST(RetryPolicyTest, WaitsDoubleUpToTheCapWithJitter) {
  // Times are in tenths of a second. Retry 1 with jitter 0.99 has a base of 10 and adds 5 * 0.99 =
  // 4.95, cut to 4, hence 14. Retry 6 is the first to reach the cap, and retry 10 shows that the
  // base stays there while the jitter still counts: 300 + 150 * 0.5 = 375.
  const struct {
    int retry;
    double jitter;
    int tenths;
  } cases[] = {
      {1, 0.0, 10},   {1, 0.99, 14},  {2, 0.0, 20},
      {2, 0.5, 25},   {5, 0.0, 160},  {6, 0.0, 300},
      {6, 0.99, 448}, {10, 0.0, 300}, {10, 0.5, 375},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.retry) + " " + std::to_string(c.jitter));
    EXPECT_EQ(retryWaitTenths(c.retry, c.jitter), c.tenths);
  }
}

// Without retries, a 429 is saved like any 4xx but 404, as without the
// feature; with them it fails early so that it can be tried again.
TEST(RetryPolicyTest, LimitsForEveryTransfer) {
  // Left unprepared on purpose: the member defaults alone must mean one attempt and no stall
  // limit.
  RetryPolicy none;
  EXPECT_FALSE(none.limits().failOnTooManyRequests);
  EXPECT_EQ(none.limits().stallSeconds, 0);
  RetryPolicy some;
  // A single retry is enough to turn the early failure on.
  ASSERT_TRUE(some.prepare("1", "20").ok());
  EXPECT_TRUE(some.limits().failOnTooManyRequests);
  EXPECT_EQ(some.limits().stallSeconds, 20);
}

}  // namespace
}  // namespace prebake
