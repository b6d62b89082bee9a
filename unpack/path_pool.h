// Member paths that the servers of one run have alike, each held once, so
// that the run's tables of files keep a pointer to a path instead of a copy
// of it for every server. Two pointers from one pool are equal exactly when
// their paths are.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace prebake {

class PathPool {
 public:
  // The pool's copy of path, which lasts as long as the pool.
  const std::string* intern(std::string_view path);
  // The pool's copy of path, or null when it holds none.
  const std::string* find(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> held_;  // A deque keeps each string in place.
  std::unordered_map<std::string_view, const std::string*> index_;
};

// The path a file noted at rel has once the archive's top directory (rel's
// first component) is renamed to top; rel itself when top is null. Empty for
// a path with nothing below the top directory.
std::string withTop(const std::string& rel, const std::string* top);

}  // namespace prebake
