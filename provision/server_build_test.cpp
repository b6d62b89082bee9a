/*
 * Checks the build name for each pairing of x64 and arm64 with the two C libraries, then which
 * setting values are accepted or refused, down to the exact error text.
 */
#include "provision/server_build.h"

#include <gtest/gtest.h>

namespace prebake {
namespace {

TEST(ServerBuildTest, NamesByArchitectureAndLibc) {
  EXPECT_EQ(serverBuildName("x64", ServerLibc::kGlibc), "server-linux-x64");
  EXPECT_EQ(serverBuildName("arm64", ServerLibc::kGlibc),
            "server-linux-arm64");
  EXPECT_EQ(serverBuildName("x64", ServerLibc::kMusl), "server-linux-alpine");
  EXPECT_EQ(serverBuildName("arm64", ServerLibc::kMusl),
            "server-alpine-arm64");
}

TEST(ServerBuildTest, ReadsTheSetting) {
  struct Case {
    const char* value;
    ServerLibc want;
    const char* error;  // Null: none.
  };
  // Matching is exact, case included: musl is accepted, MUSL is refused.
  const Case cases[] = {
      {nullptr, ServerLibc::kGlibc, nullptr},
      {"", ServerLibc::kGlibc, nullptr},
      {"glibc", ServerLibc::kGlibc, nullptr},
      {"musl", ServerLibc::kMusl, nullptr},
      {"MUSL", ServerLibc::kGlibc,
       "Invalid VSCODE_PREBAKE_LIBC \"MUSL\": expected glibc or musl"},
      {"alpine", ServerLibc::kGlibc,
       "Invalid VSCODE_PREBAKE_LIBC \"alpine\": expected glibc or musl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // Starts at musl so that each case expecting glibc, the refused ones included, proves that the
    // call itself wrote the default.
    ServerLibc libc = ServerLibc::kMusl;
    const Error err = parseLibcSetting(c.value, libc);
    EXPECT_EQ(err.failed() ? err.message() : "", c.error ? c.error : "");
    EXPECT_EQ(libc, c.want);
  }
}

}  // namespace
}  // namespace prebake
