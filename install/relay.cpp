#include "install/relay.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "common/console.h"
#include "common/error.h"

namespace prebake {

namespace {

constexpr size_t kRelayBufferSize = 1024;

// Waits until fd has data (or its end) or stopFd is raised; false on stop.
bool waitReadable(int fd, int stopFd) {
  if (stopFd < 0) return true;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A failing poll leaves the verdict to the read that follows.
    if (n < 0) return true;
    if (fds[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

void relayStream(int fd, std::string_view streamName, int stopFd) {
  char buffer[kRelayBufferSize];
  for (;;) {
    if (!waitReadable(fd, stopFd)) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A failed read delivers no bytes, so there is nothing left to relay.
      const int readErrno = errno;
      const std::string label =
          "Error reading " + std::string(streamName) + ":";
      printItems({label, sysCause("read", "", readErrno)});
      return;
    }
    if (n == 0) return;
    writeOut(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

}  // namespace prebake
