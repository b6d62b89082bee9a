#include "common/fd_io.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace prebake {

namespace {

// A descriptor that another process set non-blocking (a pipe it shares with
// us) refuses a write while it is full: wait until it takes more. Returns 0,
// or the errno of a failing poll.
int waitWritable(int fd) {
  pollfd p = {fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      // POLLERR or POLLHUP come back too; the next write then tells why.
      const int err = waitWritable(fd);
      if (err != 0) return err;
      continue;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int readAtMost(int fd, size_t most, std::string& out) {
  char buffer[64 * 1024];
  size_t left = most + 1;
  while (left > 0) {
    const ssize_t n = ::read(fd, buffer, std::min(left, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace prebake
