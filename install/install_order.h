// The order of the items in a server's one install call: a listed package
// comes after the listed packages it depends on or packs, so that the server
// finds them installed; apart from that the list's order stays, IDs
// included. Packages that need each other in a cycle keep the list's order.
#pragma once

#include <stddef.h>

#include <vector>

#include "install/extension_manifest.h"

namespace prebake {

// The positions of items in install order; a null item is an ID, whose
// needs are not known and which is not moved for them.
std::vector<size_t> installOrder(
    const std::vector<const ExtensionManifest*>& items);

}  // namespace prebake
