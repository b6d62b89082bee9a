/*
 * Turns the VSCODE_PREBAKE_* environment variables into a RunSettings through one table of name,
 * reader and help text. A reader hands the raw value to the parser of the part it fills, and the
 * table's order is the order of reading. The same rows serve the check for unknown names, which
 * suggests the nearest known one by edit distance, and the --help text. The check only compares
 * names and touches no settings, so it does not depend on the reading having run.
 */
#include "main/settings.h"

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "download/update_url.h"
#include "provision/provision.h"
#include "provision/server_in_place.h"

namespace prebake {

namespace {

// The closing underscore is part of the match: VSCODE_PREBAKEX=1 is not taken for one of the
// tool's settings.
constexpr std::string_view kPrefix = "VSCODE_PREBAKE_";
// Where the help text of a setting starts on its line.
constexpr size_t kHelpColumn = 24;

// Like the other readers, passes value on unchanged, null included, so the parser decides what
// unset and empty mean.
Error readClients(const char* value, RunSettings& settings) {
  return settings.provision.clients.parse(value);
}

Error readRetries(const char* value, RunSettings& settings) {
  return settings.provision.retry.readRetries(value);
}

// Fills the same retry object as readRetries, so the two settings together make up one policy.
Error readStallSeconds(const char* value, RunSettings& settings) {
  return settings.provision.retry.readStallSeconds(value);
}

Error readVerify(const char* value, RunSettings& settings) {
  return settings.provision.verify.readVerify(value);
}

// Shares the verify object with readVerify, whose row stands earlier in the table and so is read
// first by readSettings.
Error readPinnedDigests(const char* value, RunSettings& settings) {
  return settings.provision.verify.readPinned(value);
}

Error readDedup(const char* value, RunSettings& settings) {
  bool on = false;
  Error err = parseDedupSetting(value, on);
  // Rests on the parsed flag and not on err: on starts false, so unless the parser sets it no
  // index is made and the allocator keeps its defaults.
  if (on) {
    settings.provision.dedup = std::make_shared<DedupIndex>(laidOutMode);
    // The workers fill the run's tables of shared files from their threads;
    // with a malloc arena for each thread, what each one freed around them
    // stays resident. Two arenas keep the peak memory near that of a run
    // without deduplication, at no cost in time that the benchmark shows.
    (void)mallopt(M_ARENA_MAX, 2);
  }
  return err;
}

Error readProgress(const char* value, RunSettings& settings) {
  // Points provision at a member of the same RunSettings. The object must therefore stay where it
  // is, and outlive the use of provision, once this has run; a copy's provision would still point
  // at the first one's reporter.
  settings.provision.progress = &settings.progress;
  return settings.progress.prepare(value);
}

Error readKeepExisting(const char* value, RunSettings& settings) {
  return parseKeepExisting(value, settings.provision.keepExisting);
}

Error readExtensions(const char* value, RunSettings& settings) {
  return settings.extensions.parse(value);
}

Error readUpdateURL(const char* value, RunSettings& settings) {
  return parseUpdateURL(value, settings.provision.updateBase);
}

Error readLibc(const char* value, RunSettings& settings) {
  return parseLibcSetting(value, settings.provision.libc);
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
    {"VSCODE_PREBAKE_UPDATE_URL", readUpdateURL,
     "https://<host>[:<port>][/<path>]: the update\n"
     "service, or a mirror of it, below which every\n"
     "archive and API address is asked; unset or empty:\n"
     "https://" PREBAKE_UPDATE_HOST "\n"},
    {"VSCODE_PREBAKE_LIBC", readLibc,
     "glibc or musl: the C library of the server builds;\n"
     "musl takes those for Alpine and other musl bases\n"
     "(server-linux-alpine, server-alpine-arm64); unset or\n"
     "empty: glibc\n"},
    {"VSCODE_PREBAKE_CACHE", readCache,
     "a directory that keeps downloaded server archives\n"
     "between runs; unset or empty: no cache\n"},
};

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid for the whole run; null means the name is not known.
const Setting* findSetting(std::string_view name) {
  const auto it =
      std::find_if(std::begin(kSettings), std::end(kSettings),
                   [name](const Setting& s) { return s.name == name; });
  return it == std::end(kSettings) ? nullptr : it;
}

// The table is in reading order, which means nothing to a user. Sorting here gives the list of
// known names its order and settles ties in unknownLine.
std::vector<std::string_view> sortedKnownNames() {
  std::vector<std::string_view> names;
  for (const Setting& setting : kSettings) names.push_back(setting.name);
  std::sort(names.begin(), names.end());
  return names;
}

// "VSCODE_PREBAKE_CACHE, VSCODE_PREBAKE_CLIENTS, ...", sorted by name.
std::string knownNames() {
  std::string text;
  for (const std::string_view name : sortedKnownNames()) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The edits that turn a into b: insertions, removals, replacements and
// swaps of neighbours, no character edited twice (optimal string
// alignment, a restricted Damerau-Levenshtein distance).
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits between the first i characters of a and the first j of b, hence one
  // more row and column than there are characters, for the empty prefixes.
  std::vector<std::vector<size_t>> d(a.size() + 1,
                                     std::vector<size_t>(b.size() + 1));
  // Against an empty prefix the only way is to remove, or insert, every character.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of removing a's last character, inserting b's, or replacing one by the other,
      // which is free when they are equal.
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two characters are the same pair in reverse. VERFIY against VERIFY: after the
      // common VER, FI against IF costs one swap here, where replacements alone would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

constexpr size_t kNearEdits = 2;

std::string unknownLine(std::string_view name) {
  std::string_view nearest;
  // One above the limit, so that the strict comparison below accepts distances 0 to 2 and refuses
  // 3.
  size_t best = kNearEdits + 1;
  for (const std::string_view known : sortedKnownNames()) {
    const size_t distance = editDistance(name, known);
    // Strictly smaller, so among equally near names the first in sorted order stays.
    if (distance < best) {
      best = distance;
      nearest = known;
    }
  }
  const std::string head = "Unknown setting " + std::string(name);
  // No known name is empty, so an empty nearest means that none came within the limit.
  if (!nearest.empty()) {
    return head + " (did you mean " + std::string(nearest) + "?)";
  }
  return head + " (known: " + knownNames() + ")";
}

}  // namespace

std::span<const Setting> knownSettings() { return kSettings; }

Error readSettings(RunSettings& settings) {
  for (const Setting& setting : kSettings) {
    // getenv needs a terminated string, which a string_view does not promise; the temporary lives
    // until the reader has returned. On a failure, the settings read before this one stay filled
    // in.
    Error err =
        setting.read(::getenv(std::string(setting.name).c_str()), settings);
    if (err.failed()) return err;
  }
  return Error();
}

Error readSetting(std::string_view name, RunSettings& settings) {
  const Setting* setting = findSetting(name);
  // Fails before the environment is looked at, so a name missing from the table is told apart from
  // a variable that is merely unset.
  if (setting == nullptr) return Error::fail("no setting " + std::string(name));
  return setting->read(::getenv(std::string(name).c_str()), settings);
}

Error checkSettingNames(char* const* env) {
  // These views point into env's own strings, which must not change until the lines are built.
  std::vector<std::string_view> unknown;
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry = *env;
    // An entry without '=' counts as a name in full: find gives npos, and substr then takes
    // everything.
    const std::string_view name = entry.substr(0, entry.find('='));
    // The bare prefix, with nothing after it, counts as unknown too.
    if (name.starts_with(kPrefix) && findSetting(name) == nullptr) {
      unknown.push_back(name);
    }
  }
  if (unknown.empty()) return Error();
  std::sort(unknown.begin(), unknown.end());
  std::string lines;
  for (const std::string_view name : unknown) {
    // Separates the lines without ending the last one in a line break.
    if (!lines.empty()) lines += "\n";
    lines += unknownLine(name);
  }
  return Error::fail(lines);
}

std::string settingsHelp() {
  const std::string indent(kHelpColumn, ' ');
  std::string text;
  for (const Setting& setting : kSettings) {
    // With the two leading spaces, VSCODE_PREBAKE_VERIFY makes 23 characters and gets one space
    // before its text; VSCODE_PREBAKE_CLIENTS makes 24, so its text starts on the next line.
    std::string head = "  " + std::string(setting.name);
    // A name that leaves no room before the column has its text below it.
    head += head.size() < kHelpColumn
                ? std::string(kHelpColumn - head.size(), ' ')
                : "\n" + indent;
    std::string_view rest = setting.help;
    bool first = true;
    // Takes one line of help per pass. Only the first follows the name; the others get the
    // indentation. A last line without a line break would still be printed with one.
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
