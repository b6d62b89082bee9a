// The items that --resolve takes, and the versions an item stands for. An
// item is "latest", a version X.Y.Z, a minor version X.Y (its newest patch),
// or recent:N (the newest patch of each of the N newest minor versions; N
// from 1 to 20, written without a leading zero). The
// last two are picked from the update service's list of stable releases by
// their numbers, whatever order the list has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "download/update_api.h"

namespace prebake {

// The most minor versions recent:N asks for.
inline constexpr int kMostRecentMinors = 20;

struct ResolveItem {
  enum class Kind { kLatest, kVersion, kMinor, kRecent };
  Kind kind = Kind::kLatest;
  std::string text;        // As given.
  VersionNumbers minor{};  // kMinor: major and minor.
  int count = 0;           // kRecent: N.

  // Whether the versions come from the release list.
  bool needsList() const {
    return kind == Kind::kMinor || kind == Kind::kRecent;
  }
};

// Whether text is a version number: three dot-separated whole numbers.
bool isVersionNumber(std::string_view text);

// The item that text is, or nullopt when it is none.
std::optional<ResolveItem> parseResolveItem(std::string_view text);

// The versions that a kMinor or kRecent item stands for in the releases,
// oldest first. Fails when there is none: "the update service lists no
// <X.Y> release"; or, for recent:N, when the list has fewer minor versions
// than N: "the update service lists only <n> minor versions", with the
// versions of those it has still given.
Error pickVersions(const ResolveItem& item,
                   const std::vector<ListedRelease>& releases,
                   std::vector<std::string>& versions);

}  // namespace prebake
