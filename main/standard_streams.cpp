#include "main/standard_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace prebake {

namespace {

// Set once at start, before any thread runs.
bool stdoutWasClosed = false;

}  // namespace

bool fillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdoutWasClosed = true;
    // The lowest free number is fd itself, since those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

bool standardOutputWasClosed() { return stdoutWasClosed; }

}  // namespace prebake
