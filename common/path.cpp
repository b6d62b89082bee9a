/*
 * Builds and compares paths as text alone. joinPath glues its elements together and leaves all
 * tidying to cleanPath, which splits at each slash and keeps a stack of elements. isWithin relies
 * on that clean form, since it compares prefixes.
 */
#include "common/path.h"

#include <vector>

namespace prebake {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    // ".." cancels the last kept name but not a kept "..", so "../.." stays whole. With nothing to
    // cancel it is dropped after a root: "/.." gives "/".
    if (elem != "..") {
      kept.push_back(elem);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      // A relative path keeps the ".." elements it cannot resolve.
      kept.push_back(elem);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view elem : elements) {
    if (elem.empty()) continue;
    // A leading slash in a later element does not restart at the root: "dest" and "/a" make
    // "dest//a", cleaned to "dest/a".
    if (!joined.empty()) joined += '/';
    joined += elem;
  }
  return cleanPath(joined);
}

bool isWithin(std::string_view dir, std::string_view path) {
  if (path == dir) return true;
  if (dir == ".") {
    return !path.starts_with('/') && path != ".." && !path.starts_with("../");
  }
  if (dir == "/") return path.starts_with('/');
  // The slash check keeps "/dx" out of "/d".
  if (path.size() <= dir.size() || !path.starts_with(dir) ||
      path[dir.size()] != '/') {
    return false;
  }
  // In a clean path ".." can only lead; below a dir made of ".." elements
  // only, another ".." climbs out of it.
  std::string_view rest = path.substr(dir.size() + 1);
  return rest != ".." && !rest.starts_with("../");
}

std::string commitServerDir(std::string_view baseDir,
                            std::string_view commitHash) {
  // Prefix and hash form one element; passed separately they would become two directories.
  std::string stable = "Stable-";
  stable += commitHash;
  return joinPath({baseDir, ".vscode-server", "cli", "servers", stable});
}

}  // namespace prebake
