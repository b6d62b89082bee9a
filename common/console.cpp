#include "common/console.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "common/fd_io.h"
#include "common/temp_files.h"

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

// Writes text, after a line break when a child left a line open; the
// caller holds outputMutex.
void writeHeld(std::string_view text) {
  if (!childLineOpen || text.empty()) {
    writeText(text);
    return;
  }
  childLineOpen = false;
  std::string line = "\n";
  line += text;
  writeText(line);
}

std::string joinedLine(std::initializer_list<std::string_view> items) {
  std::string line;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) line += ' ';
    line += item;
    first = false;
  }
  line += '\n';
  return line;
}

}  // namespace

void writeOut(std::string_view text) {
  std::lock_guard lock(outputMutex);
  writeHeld(text);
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
  writeOut(joinedLine(items));
}

void exitNow(int status) {
  removeTempFiles();
  ::_exit(status);
}

void fatal(int status, std::initializer_list<std::string_view> items) {
  fatal(status, {}, items);
}

void fatal(int status, std::string_view before,
           std::initializer_list<std::string_view> items) {
  std::string text;
  if (!before.empty()) {
    text = before;
    text += '\n';
  }
  text += joinedLine(items);
  // Standard output stays locked until the process is gone, so the line is
  // the run's last: workers that meet the same end at the same moment (an
  // unsupported platform) wait here instead of printing it again.
  outputMutex.lock();
  writeHeld(text);
  exitNow(status);
}

}  // namespace prebake
