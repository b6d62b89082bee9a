#include "common/console.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "common/fd_io.h"

namespace prebake {

namespace {

// Whether the last bytes written were a child's, without a line break at
// their end. Held across the write itself, so that the flag always tells
// of the last write.
std::mutex outputMutex;
bool childLineOpen = false;

void writeText(std::string_view text) {
  // Nowhere is left to report a broken standard output.
  (void)writeAll(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

void writeOut(std::string_view text) {
  std::lock_guard lock(outputMutex);
  if (!childLineOpen || text.empty()) {
    writeText(text);
    return;
  }
  childLineOpen = false;
  std::string line = "\n";
  line += text;
  writeText(line);
}

void writeChildOutput(std::string_view chunk) {
  if (chunk.empty()) return;
  std::lock_guard lock(outputMutex);
  writeText(chunk);
  childLineOpen = chunk.back() != '\n';
}

void endChildOutput() {
  std::lock_guard lock(outputMutex);
  if (!childLineOpen) return;
  childLineOpen = false;
  writeText("\n");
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
