// Fuzzes the path join and the containment check: a member name joined to a
// destination that passes isWithin never climbs out of it, and a clean path
// stays as it is when cleaned again.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/path.h"

namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Whether joined is dest or below it, judged element by element.
bool below(const std::string& dest, const std::string& joined) {
  if (dest.starts_with('/') != joined.starts_with('/')) return false;
  // "." has no elements.
  std::vector<std::string_view> d, j;
  if (dest != ".") d = elements(dest);
  if (joined != ".") j = elements(joined);
  if (j.size() < d.size()) return false;
  for (size_t i = 0; i < j.size(); ++i) {
    if (i < d.size() ? j[i] != d[i] : j[i] == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string_view rawDest = input.substr(0, cut);
  std::string_view name = cut == std::string_view::npos ? std::string_view()
                                                        : input.substr(cut + 1);

  const std::string dest = prebake::cleanPath(rawDest);
  if (prebake::cleanPath(dest) != dest) abort();
  const std::string joined = prebake::joinPath({dest, name});
  if (prebake::cleanPath(joined) != joined) abort();
  if (prebake::isWithin(dest, joined) && !below(dest, joined)) abort();
  return 0;
}
