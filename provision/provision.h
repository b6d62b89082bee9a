// Server provisioning: downloads one commit's VS Code server build from the
// update service, unpacks it into the commit server directory and lays it out
// as <commit server dir>/server with its programs executable.
#pragma once

#include <string>

#include "common/error.h"

namespace prebake {

// Provisions the server of one commit under baseDir.
Error downloadBinary(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform);

// The download address of a commit's server build for the target platform.
// An unsupported platform prints "Unsupported platform: <platform>" and ends
// the process with status 1.
std::string getVSCodeServerBinaryURL(const std::string& commitHash,
                                     const std::string& targetPlatform);

}  // namespace prebake
