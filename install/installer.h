// Extension installation: runs one commit's server program to install the
// fixed extension package, relaying the child's output to standard output.
// The program runs with HOME set to the home being provisioned, so the
// extension lands in <home>/.vscode-server/extensions.
#pragma once

#include <string>

#include "common/error.h"

namespace prebake {

// Installs the extension into the server of one commit under baseDir, with
// HOME set to baseDir made absolute (against the working directory) and
// clean.
Error installExtensionFn(const std::string& baseDir,
                         const std::string& commitHash);

// The line printed before a server's code-server runs: "Installing
// <packages> into VS Code server at commit <commit>", where packages names
// what that run installs (the package's path, or a list of them).
std::string installingLine(const std::string& packages,
                           const std::string& commitHash);

// Runs <serverDir>/server/bin/code-server --install-extension <package>
// with our environment but HOME=homeDir; success means the child ended with
// status 0.
Error installExtension(const std::string& serverDir,
                       const std::string& homeDir);

}  // namespace prebake
