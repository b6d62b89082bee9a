#include "main/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace prebake {
namespace {

bool isDevNull(int fd) {
  struct stat st, null;
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

// In a child of its own: closes the descriptors, fills them, and exits 0
// when each is /dev/null and the next open still gets a number above 2.
TEST(StandardStreamsDeathTest, ClosedOnesAreFilledWithDevNull) {
  const std::initializer_list<int> closings[] = {{0, 1}, {2}, {0, 1, 2}};
  for (const auto& closed : closings) {
    SCOPED_TRACE(closed.size());
    EXPECT_EXIT(
        {
          for (const int fd : closed) ::close(fd);
          if (!fillClosedStandardStreams()) ::_exit(2);
          for (const int fd : closed) {
            if (!isDevNull(fd)) ::_exit(3);
          }
          if (::fcntl(2, F_GETFD) < 0) ::_exit(4);
          const int next = ::open("/dev/null", O_RDONLY);
          ::_exit(next > 2 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace prebake
