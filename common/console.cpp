#include "common/console.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace prebake {

void writeOut(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken standard output.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void printItems(std::initializer_list<std::string_view> items) {
  std::string line;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) line += ' ';
    line += item;
    first = false;
  }
  line += '\n';
  writeOut(line);
}

void exitNow(int status) { ::_exit(status); }

void fatal(int status, std::initializer_list<std::string_view> items) {
  printItems(items);
  exitNow(status);
}

}  // namespace prebake
