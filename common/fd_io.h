// Whole writes to a file descriptor, shared by console output and the files
// that downloads and extraction write.
#pragma once

#include <stddef.h>

namespace prebake {

// Writes all of data to fd, retrying partial writes and EINTR, and waiting
// (poll) whenever a non-blocking descriptor is full. Returns 0, or
// the errno of the write that failed.
int writeAll(int fd, const char* data, size_t size);

}  // namespace prebake
