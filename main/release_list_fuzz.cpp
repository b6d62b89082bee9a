// Fuzzes the release list reader: any bytes end in a hash, the end of the
// list or a failure line, and every pull makes progress.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "main/release_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("list", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    abort();
  }
  ::lseek(fd, 0, SEEK_SET);
  prebake::ReleaseList list(fd);
  // Each record takes at least one line of input.
  size_t pulls = 0;
  for (;;) {
    prebake::ReleaseList::Pull pull = list.next();
    if (pull.kind != prebake::ReleaseList::Pull::kHash) break;
    if (++pulls > size) abort();
  }
  ::close(fd);
  return 0;
}
