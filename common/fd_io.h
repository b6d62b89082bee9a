// Whole writes to a file descriptor, shared by console output and the files
// that downloads and extraction write, and bounded reads of small files.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace prebake {

// Writes all of data to fd, retrying partial writes and EINTR, and waiting
// (poll) whenever a non-blocking descriptor is full. Returns 0, or
// the errno of the write that failed.
int writeAll(int fd, const char* data, size_t size);

// Writes all of data to fd at offset (pwrite, the file offset untouched),
// retrying partial writes and EINTR. Returns 0, or the errno of the write
// that failed.
int writeAllAt(int fd, const char* data, size_t size, uint64_t offset);

// Reads size bytes of fd from offset (pread), fewer only at the end of the
// file, retrying partial reads and EINTR. Returns the bytes read, or -1 with
// errno set.
ssize_t readFullAt(int fd, char* data, size_t size, uint64_t offset);

// Appends what fd holds from its current offset to out, retrying EINTR,
// reading no more than most + 1 bytes: more than most in out means fd holds
// more. Returns 0, or the errno of the read that failed.
int readAtMost(int fd, size_t most, std::string& out);

}  // namespace prebake
