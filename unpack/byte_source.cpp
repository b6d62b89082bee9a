/*
 * Makes one read(2) per call, repeated only on EINTR; short counts are passed on, and end of file
 * leaves n at 0.
 */
#include "unpack/byte_source.h"

#include <errno.h>
#include <unistd.h>

namespace prebake {

Error FdSource::read(char* buf, size_t size, size_t& n) {
  n = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, buf, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::fail(sysCause("read", "", errno));
    n = static_cast<size_t>(got);
    return Error();
  }
}

}  // namespace prebake
