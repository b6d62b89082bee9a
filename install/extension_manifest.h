// Extension manifests: what a package (.vsix, a zip) says of itself in its
// extension/package.json, read with libarchive before any work starts, so
// that the extensions a package needs beside it are known when its server
// is checked after the install call. What is read is bounded: a manifest of
// more than 1 MiB, or nested more than kJsonDepthLimit deep, is refused.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace prebake {

inline constexpr size_t kManifestLimit = size_t{1} << 20;

struct ExtensionManifest {
  std::string publisher;
  std::string name;
  std::string version;                    // Empty when the manifest has none.
  std::vector<std::string> dependencies;  // Its extensionDependencies.
  std::vector<std::string> packMembers;   // Its extensionPack.

  // publisher.name, the ID the server lists it by.
  std::string id() const { return publisher + "." + name; }
  // Whether it names other extensions that must be installed with it.
  bool declaresOthers() const {
    return !dependencies.empty() || !packMembers.empty();
  }
};

// id as IDs compare, without regard to case: ASCII letters in lower case.
std::string foldedID(std::string_view id);

// Reads the manifest of the package open at fd (read from its start). A
// failure is the cause alone: "not a readable zip: <reason>", "it holds no
// extension/package.json", "extension/package.json: has no publisher", ...
Error readExtensionManifest(int fd, ExtensionManifest& out);

// The same for a manifest's text, kJsonDepthLimit levels deep at most; the
// cause names no file: "has no publisher", "nested deeper than 64 levels".
Error parseExtensionManifest(std::string_view text, ExtensionManifest& out);

}  // namespace prebake
