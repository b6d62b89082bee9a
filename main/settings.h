// The run's settings: every VSCODE_PREBAKE_* variable the tool knows, in one
// table of its name, its reader and its text for --help. The start-up
// reading, the line for a name the tool does not know and --help all come
// from this table, so a setting is added in one place.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "install/extension_list.h"
#include "provision/provision.h"

namespace prebake {

// What the settings ask of the run, filled in at start.
struct RunSettings {
  ProvisionOptions provision;
  ExtensionList extensions;
  // The progress lines and the summary; provision hears of it once read.
  ProgressReporter progress;
};

struct Setting {
  std::string_view name;
  // Takes the variable's value (null when unset) into settings. A bad value
  // fails with the line to print; the run then ends with status 1.
  Error (*read)(const char* value, RunSettings& settings);
  // What --help says of it: lines without indentation, each ending in "\n".
  std::string_view help;
};

// Every known setting, in the order in which they are read.
std::span<const Setting> knownSettings();

// Reads every known setting from the environment, in table order; the first
// failure is returned and the rest are not read.
Error readSettings(RunSettings& settings);

// Reads the one known setting of that name from the environment, for a mode
// that takes only some of them.
Error readSetting(std::string_view name, RunSettings& settings);

// Fails when a variable of env (a null-terminated "NAME=value" array, as
// environ) begins with VSCODE_PREBAKE_ and is not in the table: a setting
// the tool does not know is a mistake, or meant for a newer version. The
// failure holds one line per such name, sorted, joined by line breaks:
// "Unknown setting <name> (did you mean <known>?)" when a known name is
// within two edits of it (a character inserted, removed or replaced, or two
// neighbours swapped; the nearest, the first by name among equals), else
// "Unknown setting <name> (known: <known names, sorted>)".
Error checkSettingNames(char* const* env);

// The --help lines of every known setting, in the form of the help's
// Environment section.
std::string settingsHelp();

}  // namespace prebake
