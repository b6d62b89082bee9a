#include "install/extension_list.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "common/blanks.h"
#include "common/quote.h"
#include "common/unique_fd.h"

namespace prebake {

namespace {

constexpr const char* kExtensionPackage =
    "/var/init_data/quorvelin-vs-code.vsix";
constexpr std::string_view kSetting = "VSCODE_PREBAKE_EXTENSIONS";

// code-server's own rule: an item that ends in ".vsix", in any case, is a
// package file; anything else is taken for an extension ID.
bool isPackagePath(std::string_view item) {
  constexpr std::string_view kSuffix = ".vsix";
  if (item.size() < kSuffix.size()) return false;
  const std::string_view end = item.substr(item.size() - kSuffix.size());
  return std::equal(end.begin(), end.end(), kSuffix.begin(),
                    [](char a, char b) {
                      return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                    });
}

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// A publisher or a name: letters, digits and "-", beginning with a letter or
// a digit, so that no item can pass for one of code-server's options.
bool isNamePart(std::string_view part) {
  if (part.empty() || !isAlnum(part.front())) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return isAlnum(c) || c == '-'; });
}

bool isNumber(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

bool isLabel(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return isAlnum(c) || c == '.' || c == '-';
  });
}

// Cuts the optional part after the first `mark` off text; false when that
// part is there and `valid` refuses it.
bool cutOptional(std::string_view& text, char mark,
                 bool (*valid)(std::string_view)) {
  const size_t at = text.find(mark);
  if (at == std::string_view::npos) return true;
  const std::string_view part = text.substr(at + 1);
  text = text.substr(0, at);
  return valid(part);
}

// major.minor.patch, then an optional -pre-release and +build, as semantic
// versions (and the marketplace) write them.
bool isVersion(std::string_view text) {
  if (!cutOptional(text, '+', isLabel) || !cutOptional(text, '-', isLabel))
    return false;
  for (int i = 0; i < 2; ++i) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos || !isNumber(text.substr(0, dot)))
      return false;
    text = text.substr(dot + 1);
  }
  return isNumber(text);
}

// publisher.name or publisher.name@version.
bool isExtensionID(std::string_view text) {
  if (!cutOptional(text, '@', isVersion)) return false;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  return isNamePart(text.substr(0, dot)) && isNamePart(text.substr(dot + 1));
}

// What the child will open must be there for us already: a readable regular
// file. The kind is looked at first, so that nothing else is ever opened.
Error checkPackage(const std::string& path) {
  std::string cause;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    cause = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    cause = "not a regular file";
  } else {
    UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.valid()) return Error();
    cause = errnoText(errno);
  }
  return Error::fail(std::string(kSetting) +
                     " names a package that cannot be read: " +
                     quotedUnlessPrintable(path) + ": " + cause);
}

// One item, checked and in the form the child gets it.
Error takeItem(std::string_view item, std::vector<std::string>& items) {
  if (isPackagePath(item)) {
    std::string path(item);
    Error err = checkPackage(path);
    if (err.failed()) return err;
    // code-server would read "-x.vsix" as an option; "./-x.vsix" is the
    // same file.
    if (path.front() == '-') path.insert(0, "./");
    items.push_back(std::move(path));
    return Error();
  }
  if (!isExtensionID(item)) {
    return Error::fail(std::string(kSetting) +
                       " names neither a package file nor an extension ID: " +
                       quotedUnlessPrintable(item));
  }
  items.emplace_back(item);
  return Error();
}

}  // namespace

ExtensionList::ExtensionList() : items_{kExtensionPackage} {}

Error ExtensionList::parse(const char* value) {
  if (value == nullptr || *value == '\0') {
    *this = ExtensionList();
    return Error();
  }
  std::vector<std::string> items;
  std::string_view rest = value;
  bool none = false;
  for (size_t count = 1;; ++count) {
    const size_t comma = rest.find(',');
    const std::string_view item = trimBlanks(rest.substr(0, comma));
    const bool last = comma == std::string_view::npos;
    if (item.empty()) {
      return Error::fail(std::string(kSetting) + " has an empty item (item " +
                         std::to_string(count) + ")");
    }
    if (item == "none") {
      none = true;
    } else {
      Error err = takeItem(item, items);
      if (err.failed()) return err;
    }
    if (none && (count > 1 || !last)) {
      return Error::fail(std::string(kSetting) +
                         " lists none beside other items; none stands alone");
    }
    if (last) break;
    rest = rest.substr(comma + 1);
  }
  items_ = std::move(items);
  return Error();
}

std::string ExtensionList::text() const {
  std::string all;
  for (const std::string& item : items_) {
    if (!all.empty()) all += ", ";
    all += quotedUnlessPrintable(item);
  }
  return all;
}

}  // namespace prebake
