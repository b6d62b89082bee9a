// Archive extraction: unpacks a gzip-compressed tar archive (ustar, pax and
// GNU forms) into an existing directory. What each member becomes is decided
// here, not by the tar library: directories are created (0700, with missing
// parents), every other member becomes a regular file holding the member's
// data, so nothing is ever linked and no device is made. Files are 0600, or
// 0700 for a regular file stored with any execute bit; nothing else of the
// stored mode is applied. Nothing below the directory is reached through a
// symbolic link. A member whose path would land outside the directory, or is
// longer than a path may be, is refused before anything is created for it.
#pragma once

#include <string>

#include "common/error.h"
#include "provision/byte_source.h"

namespace prebake {

// Unpacks filePath into destDir, a path built with joinPath. At the first
// failure it returns; whatever was created so far stays.
Error extractTarGZ(const std::string& filePath, const std::string& destDir);

// The same from an archive already open as source, such as a file that a
// download is still writing; the errors are those of extractTarGZ after the
// file's opening.
Error extractTarGZFrom(ByteSource& source, const std::string& destDir);

}  // namespace prebake
