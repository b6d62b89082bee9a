#include "install/install_order.h"

#include <string>

namespace prebake {

namespace {

using Matrix = std::vector<std::vector<bool>>;

bool needs(const ExtensionManifest& item, const std::string& id) {
  const std::string wanted = foldedID(id);
  for (const auto* list : {&item.dependencies, &item.packMembers}) {
    for (const std::string& other : *list) {
      if (foldedID(other) == wanted) return true;
    }
  }
  return false;
}

// after[i][j]: item i needs item j, a listed package, installed first.
Matrix directNeeds(const std::vector<const ExtensionManifest*>& items) {
  const size_t n = items.size();
  Matrix after(n, std::vector<bool>(n, false));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (i != j && items[i] != nullptr && items[j] != nullptr)
        after[i][j] = needs(*items[i], items[j]->id());
    }
  }
  return after;
}

// Every need, direct or through others (the lists are short).
Matrix allNeeds(Matrix after) {
  const size_t n = after.size();
  for (size_t k = 0; k < n; ++k) {
    for (size_t i = 0; i < n; ++i) {
      if (!after[i][k]) continue;
      for (size_t j = 0; j < n; ++j) {
        if (after[k][j]) after[i][j] = true;
      }
    }
  }
  return after;
}

}  // namespace

std::vector<size_t> installOrder(
    const std::vector<const ExtensionManifest*>& items) {
  const size_t n = items.size();
  const Matrix direct = directNeeds(items);
  const Matrix all = allNeeds(direct);
  std::vector<size_t> order;
  std::vector<bool> placed(n, false);
  // Each step places the first item in list order whose needs are placed; a
  // need of an item that needs it back, in a cycle, does not count.
  while (order.size() < n) {
    for (size_t i = 0; i < n; ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (size_t j = 0; j < n && ready; ++j)
        ready = placed[j] || !direct[i][j] || all[j][i];
      if (!ready) continue;
      placed[i] = true;
      order.push_back(i);
      break;
    }
  }
  return order;
}

}  // namespace prebake
