/*
 * Keeps each distinct path in a deque and finds it again through a hash index, with one mutex
 * guarding both.
 */
#include "unpack/path_pool.h"

namespace prebake {

const std::string* PathPool::intern(std::string_view path) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(path);
  if (it != index_.end()) return it->second;
  const std::string& held = held_.emplace_back(path);
  // The key must view the held string, since the caller's characters may not outlive the call.
  index_.emplace(held, &held);
  return &held;
}

const std::string* PathPool::find(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = index_.find(path);
  return it != index_.end() ? it->second : nullptr;
}

std::string withTop(const std::string& rel, const std::string* top) {
  if (top == nullptr) return rel;
  const size_t slash = rel.find('/');
  if (slash == std::string::npos) return std::string();
  // The tail keeps its slash: "a/b/c" with top "x" gives "x/b/c".
  return *top + rel.substr(slash);
}

}  // namespace prebake
