// Files a run writes under a temporary name before they take their final
// one. A fatal failure ends the process at once, without the destructors
// that would remove them, so the files still listed here are removed right
// before it ends: another worker's half-checked program never stays behind
// in the home.
#pragma once

#include <string>

namespace prebake {

// Lists path until forgetTempFile(path).
void noteTempFile(const std::string& path);
void forgetTempFile(const std::string& path);

// Removes every listed file; called by exitNow.
void removeTempFiles();

}  // namespace prebake
