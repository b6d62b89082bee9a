// The extensions to install into every server, from VSCODE_PREBAKE_EXTENSIONS:
// package files and extension IDs, in the order given, all passed to one
// code-server call per server so that installs never race on the shared
// extensions folder. Unset or empty, the list is the one fixed package; the
// word "none" makes it empty, and then no child runs at all. The value is
// checked once at start, before any work: a package must be a readable
// regular file, and every other item an ID. A package is what code-server
// takes for one: an item that ends in ".vsix", in any case.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace prebake {

class ExtensionList {
 public:
  // The fixed package alone.
  ExtensionList();

  // Takes a comma-separated list (null or empty: the fixed package; spaces
  // around an item are ignored). An item that ends in ".vsix", in any case,
  // names a package file; any other must be publisher.name or
  // publisher.name@version. A failure is the line to print (an item that is
  // not printable text quoted), and leaves the list as it was.
  Error parse(const char* value);

  // What follows each --install-extension, in order; empty for "none".
  const std::vector<std::string>& items() const { return items_; }

  // The items for a line of output: "a.vsix, pub.name, b.vsix", each that
  // is not printable text quoted.
  std::string text() const;

 private:
  std::vector<std::string> items_;
};

}  // namespace prebake
