// Console output. Every message goes to standard output whole, with a single
// write(2), so that lines written by different threads interleave but never
// split. Nothing is ever written to standard error.
#pragma once

#include <initializer_list>
#include <string_view>

namespace prebake {

// Writes text to standard output exactly as given, in one write when the
// system takes it whole (it retries only the rest of a partial write).
// After a child's output that ended mid-line, a line break goes first.
void writeOut(std::string_view text);

// Writes a chunk of a child's output exactly as it came (one write, like
// writeOut), noting whether it left a line open.
void writeChildOutput(std::string_view chunk);

// Once a child's output is relayed: a line it left open is ended here, so
// that nothing written next is glued onto it.
void endChildOutput();

// Writes the items separated by single spaces, followed by a line break.
void printItems(std::initializer_list<std::string_view> items);

// Ends the process at once with the given status: no destructors run and no
// thread is waited for; only the files of common/temp_files.h are removed.
[[noreturn]] void exitNow(int status);

// Prints the items as one line, then ends the process with the status.
// Nothing is written after it: another thread's output, a second fatal
// line included, waits until the process has ended.
[[noreturn]] void fatal(int status,
                        std::initializer_list<std::string_view> items);

// The same with the line `before` (without its line break) in front, in the
// same write, so that no other thread's line comes between the two.
[[noreturn]] void fatal(int status, std::string_view before,
                        std::initializer_list<std::string_view> items);

}  // namespace prebake
