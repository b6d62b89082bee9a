/*
 * Checks how arguments are parsed, which list entries survive reading, and which versions are
 * picked from the survivors. The list tests pass literal JSON through readReleaseList, so picking
 * is tested on releases as the reader builds them, with no request made.
 */
#include "main/resolve_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prebake {
namespace {

using Kind = ResolveItem::Kind;

TEST(ResolveItemsTest, ItemsAreReadByTheirForm) {
  struct Case {
    std::string text;
    bool ok;
    Kind kind;
    int count;
  };
  // The refused counts fail at different checks: "100" on length, "05" on its leading zero, "-1"
  // on a character that is no digit, and "21" on the range.
  const Case cases[] = {
      {"latest", true, Kind::kLatest, 0},
      {"1.96.0", true, Kind::kVersion, 0},
      {"1.96", true, Kind::kMinor, 0},
      {"0.0", true, Kind::kMinor, 0},
      {"recent:1", true, Kind::kRecent, 1},
      {"recent:20", true, Kind::kRecent, 20},
      {"recent:0", false, Kind::kLatest, 0},
      {"recent:21", false, Kind::kLatest, 0},
      {"recent:100", false, Kind::kLatest, 0},
      {"recent:x", false, Kind::kLatest, 0},
      {"recent:05", false, Kind::kLatest, 0},
      {"recent:", false, Kind::kLatest, 0},
      {"recent:-1", false, Kind::kLatest, 0},
      {"1.", false, Kind::kLatest, 0},
      {".96", false, Kind::kLatest, 0},
      {"1", false, Kind::kLatest, 0},
      {"1.096", false, Kind::kLatest, 0},
      {"1.1234567890", false, Kind::kLatest, 0},
      {"v1.96", false, Kind::kLatest, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ResolveItem> item = parseResolveItem(c.text);
    // Must be an ASSERT: it leaves the test before an empty optional could be dereferenced below.
    ASSERT_EQ(item.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(item->kind, c.kind);
    EXPECT_EQ(item->count, c.count);
    EXPECT_EQ(item->text, c.text);
  }
  // The third number stays 0 when only two are given.
  EXPECT_EQ(parseResolveItem("2.103")->minor, (VersionNumbers{2, 103, 0}));
}

// The list's entries that are not plain X.Y.Z: skipped, never picked.
TEST(ResolveItemsTest, ListEntriesThatAreNoPlainVersionAreSkipped) {
  // The ten-digit patch number is skipped although 1234567890 would fit in 32 bits.
  const nlohmann::json answer = nlohmann::json::parse(
      R"(["1.96.2", "1.96.02", "1.96.3-insider", 196, null, ["1.96.9"],
          "1.96.1234567890", "1.96", "1.95.1"])");
  std::vector<ListedRelease> releases;
  ASSERT_TRUE(readReleaseList(answer, releases).ok());
  std::vector<std::string> names;
  for (const ListedRelease& r : releases) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"1.96.2", "1.95.1"}));
  // An answer that is no array fails as a whole, unlike a bad entry, which is passed over.
  EXPECT_EQ(readReleaseList(nlohmann::json::object(), releases).message(),
            "the release list is an object");
}

TEST(ResolveItemsTest, VersionsArePickedByTheirNumbers) {
  // The order is mixed on purpose: 1.9.10 must beat 1.9.4, which would win if compared as text,
  // and 2.0.1 comes before 2.0.0, so taking the last entry seen would fail too.
  const nlohmann::json answer = nlohmann::json::parse(
      R"(["1.9.4", "2.0.1", "1.10.0", "1.9.10", "2.0.0", "1.99.3"])");
  std::vector<ListedRelease> releases;
  ASSERT_TRUE(readReleaseList(answer, releases).ok());
  struct Case {
    std::string item;
    std::vector<std::string> versions;
    std::string error;
  };
  // The list holds four minor versions, 1.9, 1.10, 1.99 and 2.0, so recent:6 gives both versions
  // and an error.
  const Case cases[] = {
      {"1.9", {"1.9.10"}, ""},
      {"2.0", {"2.0.1"}, ""},
      {"1.77", {}, "the update service lists no 1.77 release"},
      {"recent:1", {"2.0.1"}, ""},
      // A new major version is newer than every minor of the last one.
      {"recent:3", {"1.10.0", "1.99.3", "2.0.1"}, ""},
      {"recent:6",
       {"1.9.10", "1.10.0", "1.99.3", "2.0.1"},
       "the update service lists only 4 minor versions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // The old entry must be gone afterwards, also when the pick fails, as for 1.77.
    std::vector<std::string> versions{"stale"};
    const Error err =
        pickVersions(*parseResolveItem(c.item), releases, versions);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(versions, c.versions);
  }
  std::vector<std::string> versions;
  // An empty list has its own wording instead of a count of 0.
  EXPECT_EQ(pickVersions(*parseResolveItem("recent:2"), {}, versions).message(),
            "the update service lists no release");
}

}  // namespace
}  // namespace prebake
