// Extension installation: runs one commit's server program once to install
// the run's extensions (the fixed package unless VSCODE_PREBAKE_EXTENSIONS
// says otherwise), relaying the child's output to standard output. The
// program runs with HOME set to the home being provisioned, so the
// extensions land in <home>/.vscode-server/extensions.
#pragma once

#include <string>

#include "common/error.h"
#include "install/extension_list.h"

namespace prebake {

// Installs the extensions into the server of one commit under baseDir, with
// HOME set to baseDir made absolute (against the working directory) and
// clean. An empty list runs nothing and succeeds. When a listed package
// declares dependencies or pack members, the server is then checked for
// them (checkDeclaredExtensions).
Error installExtensionFn(const std::string& baseDir,
                         const std::string& commitHash,
                         const ExtensionList& extensions = ExtensionList());

// The line printed before a server's code-server runs: "Installing
// <packages> into VS Code server at commit <commit>", where packages names
// what that run installs (the package's path, or a list of them).
std::string installingLine(const std::string& packages,
                           const std::string& commitHash);

// Runs <serverDir>/server/bin/code-server with --install-extension <item>
// for each item of extensions, in order, with our environment but
// HOME=homeDir; success means the child ended with status 0.
Error installExtension(const std::string& serverDir, const std::string& homeDir,
                       const ExtensionList& extensions = ExtensionList());

}  // namespace prebake
