#include "common/console.h"

#include <unistd.h>

#include <string>

#include "common/fd_io.h"

namespace prebake {

void writeOut(std::string_view text) {
  // Nowhere is left to report a broken standard output.
  (void)writeAll(STDOUT_FILENO, text.data(), text.size());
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
