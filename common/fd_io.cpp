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

int writeAllAt(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

ssize_t readFullAt(int fd, char* data, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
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
