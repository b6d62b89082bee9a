#include "main/settings.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/console.h"
#include "provision/server_in_place.h"

namespace prebake {

namespace {

constexpr std::string_view kPrefix = "VSCODE_PREBAKE_";
// Where the help text of a setting starts on its line.
constexpr size_t kHelpColumn = 24;

Error readClients(const char* value, RunSettings& settings) {
  return settings.provision.clients.parse(value);
}

Error readRetries(const char* value, RunSettings& settings) {
  return settings.provision.retry.readRetries(value);
}

Error readStallSeconds(const char* value, RunSettings& settings) {
  return settings.provision.retry.readStallSeconds(value);
}

Error readVerify(const char* value, RunSettings& settings) {
  return settings.provision.verify.readVerify(value);
}

Error readPinnedDigests(const char* value, RunSettings& settings) {
  return settings.provision.verify.readPinned(value);
}

Error readDedup(const char* value, RunSettings& settings) {
  bool on = false;
  Error err = parseDedupSetting(value, on);
  if (on) settings.provision.dedup = std::make_shared<DedupIndex>();
  return err;
}

Error readProgress(const char* value, RunSettings& settings) {
  settings.provision.progress = &settings.progress;
  return settings.progress.prepare(value);
}

Error readKeepExisting(const char* value, RunSettings& settings) {
  return parseKeepExisting(value, settings.provision.keepExisting);
}

Error readExtensions(const char* value, RunSettings& settings) {
  return settings.extensions.parse(value);
}

Error readCache(const char* value, RunSettings& settings) {
  return settings.provision.cache.prepare(value);
}

// The cache comes last: it creates its directory, so a mistyped value of
// any other setting leaves nothing behind.
constexpr Setting kSettings[] = {
    {"VSCODE_PREBAKE_CLIENTS", readClients,
     "the remote clients to lay out the home for, comma-\n"
     "separated: remote-ssh (each commit's CLI at\n"
     ".vscode-server/code-<commit>, one more download),\n"
     "dev-containers (the link .vscode-server/bin/<commit>\n"
     "to its server); unset or empty: neither\n"},
    {"VSCODE_PREBAKE_KEEP_EXISTING", readKeepExisting,
     "1: a server already in place from an earlier run or\n"
     "a base image is kept, not downloaded (so is a CLI in\n"
     "place that runs); unset, empty or 0: a server in\n"
     "place fails its commit\n"},
    {"VSCODE_PREBAKE_RETRIES", readRetries,
     "0 to 10: how many more times a download that failed\n"
     "in a way that can pass (no response, 429 or 5xx, a\n"
     "body cut short) is tried; unset or empty: none\n"},
    {"VSCODE_PREBAKE_STALL_SECONDS", readStallSeconds,
     "1 to 3600: a transfer that receives nothing for that\n"
     "long fails; unset or empty: no limit (30 s for a\n"
     "request to the update service's API)\n"},
    {"VSCODE_PREBAKE_VERIFY", readVerify,
     "1: check each archive against the SHA-256 that the\n"
     "update service publishes for it, before its tree is\n"
     "laid out; unset, empty or 0: no check\n"},
    {"VSCODE_PREBAKE_SHA256SUMS", readPinnedDigests,
     "a file of pinned digests in sha256sum's format, by\n"
     "cache file name (server-linux-x64-<commit>.tar.gz);\n"
     "implies the check, with no request for the\n"
     "published ones; unset or empty: none\n"},
    {"VSCODE_PREBAKE_DEDUP", readDedup,
     "1: files of 4 KiB or more that the servers of this\n"
     "run have in common are stored once, as hard links;\n"
     "unset, empty or 0: every file is its own\n"},
    {"VSCODE_PREBAKE_PROGRESS", readProgress,
     "0 to 3600: seconds between the progress lines of a\n"
     "long download (0: none), and a summary line at the\n"
     "end; unset or empty: a line every 30 s, no summary\n"},
    {"VSCODE_PREBAKE_EXTENSIONS", readExtensions,
     "what each server installs, in one code-server call,\n"
     "comma-separated: package files (an item ending in\n"
     ".vsix, in any case) and extension IDs (publisher.name,\n"
     "optionally @version, fetched from the gallery at\n"
     "build time); none: no extension at all; unset or\n"
     "empty: the package above\n"},
    {"VSCODE_PREBAKE_CACHE", readCache,
     "a directory that keeps downloaded server archives\n"
     "between runs; unset or empty: no cache\n"},
};

bool isKnown(std::string_view name) {
  return std::any_of(std::begin(kSettings), std::end(kSettings),
                     [name](const Setting& s) { return s.name == name; });
}

// "VSCODE_PREBAKE_CACHE, VSCODE_PREBAKE_CLIENTS, ...", sorted by name.
std::string knownNames() {
  std::vector<std::string_view> names;
  for (const Setting& setting : kSettings) names.push_back(setting.name);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string_view name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

std::span<const Setting> knownSettings() { return kSettings; }

Error readSettings(RunSettings& settings) {
  for (const Setting& setting : kSettings) {
    Error err =
        setting.read(::getenv(std::string(setting.name).c_str()), settings);
    if (err.failed()) return err;
  }
  return Error();
}

void reportUnknownSettings(char* const* env) {
  std::string known;
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry = *env;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with(kPrefix) || isKnown(name)) continue;
    if (known.empty()) known = knownNames();
    writeOut("Ignoring unknown setting " + std::string(name) +
             " (known: " + known + ")\n");
  }
}

std::string settingsHelp() {
  const std::string indent(kHelpColumn, ' ');
  std::string text;
  for (const Setting& setting : kSettings) {
    std::string head = "  " + std::string(setting.name);
    // A name that leaves no room before the column has its text below it.
    head += head.size() < kHelpColumn
                ? std::string(kHelpColumn - head.size(), ' ')
                : "\n" + indent;
    std::string_view rest = setting.help;
    bool first = true;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      text += first ? head : indent;
      text += rest.substr(0, end);
      text += "\n";
      first = false;
      rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
  }
  return text;
}

}  // namespace prebake
