#include "install/relay.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "common/console.h"
#include "common/error.h"

namespace prebake {

namespace {

constexpr size_t kRelayBufferSize = 1024;

}  // namespace

void relayStream(int fd, std::string_view streamName) {
  char buffer[kRelayBufferSize];
  for (;;) {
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
