/*
 * Turns one argument into a typed item, then finds the releases that a minor-version or recent
 * item stands for. Parsing tries the exact forms first and leaves the two-number form for last.
 * Picking reduces the list to the newest release per minor version in an ordered map, then looks
 * up one key or takes the tail of the map. Nothing is kept between calls.
 */
#include "main/resolve_items.h"

#include <map>
#include <utility>

namespace prebake {

namespace {

constexpr std::string_view kLatest = "latest";
constexpr std::string_view kRecent = "recent:";

// N of "recent:N", from 1 to kMostRecentMinors without a leading zero;
// nullopt for anything else.
std::optional<int> recentCount(std::string_view digits) {
  // The two-digit limit also keeps n at 99 or less, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') {
    return std::nullopt;
  }
  int n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMostRecentMinors) return std::nullopt;
  return n;
}

using Minor = std::pair<uint32_t, uint32_t>;

// The newest release of each minor version, by minor version.
std::map<Minor, const ListedRelease*> newestByMinor(
    const std::vector<ListedRelease>& releases) {
  // The values point into releases, so the map must not outlive that vector or see it change.
  std::map<Minor, const ListedRelease*> newest;
  for (const ListedRelease& release : releases) {
    const Minor minor{release.numbers[0], release.numbers[1]};
    // A minor version seen for the first time gets a null entry here; the reference lets the next
    // line fill it in place.
    const ListedRelease*& best = newest[minor];
    if (best == nullptr || best->numbers < release.numbers) best = &release;
  }
  return newest;
}

std::string minorVersionsCause(size_t found) {
  if (found == 0) return "the update service lists no release";
  return "the update service lists only " + std::to_string(found) +
         (found == 1 ? " minor version" : " minor versions");
}

}  // namespace

bool isVersionNumber(std::string_view text) {
  int parts = 1;
  // Refuses empty parts: "1..0" fails at its second dot, and "1.96." reaches three parts but ends
  // without a digit.
  bool digits = false;  // The current part has a digit.
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && digits) {
      ++parts;
      digits = false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits;
}

std::optional<ResolveItem> parseResolveItem(std::string_view text) {
  ResolveItem item;
  item.text = std::string(text);
  if (text == kLatest) return item;
  if (isVersionNumber(text)) {
    item.kind = ResolveItem::Kind::kVersion;
    return item;
  }
  if (text.starts_with(kRecent)) {
    const std::optional<int> n = recentCount(text.substr(kRecent.size()));
    if (!n) return std::nullopt;
    item.kind = ResolveItem::Kind::kRecent;
    item.count = *n;
    return item;
  }
  const std::optional<VersionNumbers> minor = plainVersion(text, 2);
  if (!minor) return std::nullopt;
  item.kind = ResolveItem::Kind::kMinor;
  item.minor = *minor;
  return item;
}

Error pickVersions(const ResolveItem& item,
                   const std::vector<ListedRelease>& releases,
                   std::vector<std::string>& versions) {
  versions.clear();
  const std::map<Minor, const ListedRelease*> newest = newestByMinor(releases);
  if (item.kind == ResolveItem::Kind::kMinor) {
    const auto it = newest.find(Minor{item.minor[0], item.minor[1]});
    if (it == newest.end()) {
      return Error::fail("the update service lists no " + item.text +
                         " release");
    }
    versions.push_back(it->second->name);
    return Error();
  }
  // Expects a recent item: a latest or full-version item has count 0 and would give no versions
  // and no error.
  const size_t count = static_cast<size_t>(item.count);
  auto it = newest.begin();
  // With four minor versions and a count of 3, one is skipped and the newest three follow, oldest
  // first.
  if (newest.size() > count) std::advance(it, newest.size() - count);
  for (; it != newest.end(); ++it) versions.push_back(it->second->name);
  // Checked after the copying, so that the caller can still resolve the versions found.
  if (newest.size() < count) {
    return Error::fail(minorVersionsCause(newest.size()));
  }
  return Error();
}

}  // namespace prebake
