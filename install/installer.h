// Extension installation: runs one commit's server program to install the
// fixed extension package, relaying the child's output to standard output.
#pragma once

#include <string>

#include "common/error.h"

namespace prebake {

// Installs the extension into the server of one commit under baseDir.
Error installExtensionFn(const std::string& baseDir,
                         const std::string& commitHash);

// Runs <serverDir>/server/bin/code-server --install-extension <package>;
// success means the child ended with status 0.
Error installExtension(const std::string& serverDir);

}  // namespace prebake
