// The check after a server's install call: every extension that a listed
// package depends on (extensionDependencies) or packs (extensionPack) must
// now be in that server, as its own `code-server --list-extensions` lists
// them or built in (<server>/extensions/*/package.json, such as vscode.git).
// The server installs a package whose dependency it cannot fetch and still
// ends with status 0, and the editor then cannot activate it at connect.
#pragma once

#include <string>

#include "common/error.h"
#include "install/extension_list.h"

namespace prebake {

// Checks the server under serverDir (a commit server directory), running its
// code-server with our environment but HOME=homeDir, as the install ran; its
// output is taken, not relayed. Failures read "<publisher.name> needs <id>,
// which is not installed; list its package or ID in
// VSCODE_PREBAKE_EXTENSIONS" and "error listing extensions: <cause>".
Error checkDeclaredExtensions(const std::string& serverDir,
                              const std::string& homeDir,
                              const ExtensionList& extensions);

}  // namespace prebake
