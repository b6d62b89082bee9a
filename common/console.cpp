#include "common/console.h"

#include <unistd.h>

#include <string>

#include "common/fd_io.h"

namespace prebake {

void writeOut(std::string_view text) {
  // Nowhere is left to report a broken standard output.
  (void)writeAll(STDOUT_FILENO, text.data(), text.size());
}

namespace {

void appendItems(std::string& text,
                 std::initializer_list<std::string_view> items) {
  bool first = true;
  for (std::string_view item : items) {
    if (!first) text += ' ';
    text += item;
    first = false;
  }
  text += '\n';
}

}  // namespace

void printItems(std::initializer_list<std::string_view> items) {
  std::string line;
  appendItems(line, items);
  writeOut(line);
}

void exitNow(int status) { ::_exit(status); }

void fatal(int status, std::initializer_list<std::string_view> items) {
  printItems(items);
  exitNow(status);
}

void fatal(int status, std::string_view before,
           std::initializer_list<std::string_view> items) {
  std::string text(before);
  text += '\n';
  appendItems(text, items);
  writeOut(text);
  exitNow(status);
}

}  // namespace prebake
