#include "install/install_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prebake {
namespace {

// A package "p.<name>" needing the given IDs; `pack` says whether they are
// pack members rather than dependencies.
ExtensionManifest pkg(const std::string& name,
                      std::vector<std::string> needs = {}, bool pack = false) {
  ExtensionManifest m;
  m.publisher = "p";
  m.name = name;
  (pack ? m.packMembers : m.dependencies) = std::move(needs);
  return m;
}

TEST(InstallOrderTest, PackagesFollowWhatTheyNeedAndTheRestKeepsItsPlace) {
  struct Case {
    std::string label;
    // A package by its manifest, or (no name) an ID.
    std::vector<ExtensionManifest> items;
    std::vector<size_t> order;
  };
  const ExtensionManifest id;  // An ID: nothing known of its needs.
  const std::vector<Case> cases = {
      {"nothing declared", {pkg("a"), id, pkg("b")}, {0, 1, 2}},
      {"a dependency listed after",
       {pkg("top", {"p.base"}), pkg("base")},
       {1, 0}},
      {"IDs keep their places",
       {id, pkg("top", {"p.base"}), id, pkg("base"), id},
       {0, 2, 3, 1, 4}},
      {"a pack before its members",
       {pkg("pack", {"p.x", "p.y"}, true), pkg("y"), pkg("x")},
       {1, 2, 0}},
      {"a chain", {pkg("c", {"p.b"}), pkg("b", {"p.a"}), pkg("a")}, {2, 1, 0}},
      {"IDs compare without case",
       {pkg("top", {"P.Base"}), pkg("base")},
       {1, 0}},
      {"a need that is not listed",
       {pkg("top", {"q.other"}), pkg("b")},
       {0, 1}},
      {"a cycle keeps the list order",
       {pkg("a", {"p.b"}), pkg("b", {"p.a"})},
       {0, 1}},
      {"a cycle and one that needs it",
       {pkg("c", {"p.a"}), pkg("a", {"p.b"}), pkg("b", {"p.a"})},
       {1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<const ExtensionManifest*> items;
    for (const ExtensionManifest& m : c.items)
      items.push_back(m.name.empty() ? nullptr : &m);
    EXPECT_EQ(installOrder(items), c.order);
  }
}

}  // namespace
}  // namespace prebake
