// The unpack room (unpack/): everything that turns an archive file into a
// tree. It owns the byte sources (a finished file, or one a download is still
// writing: growing_file.h), the gzip reader and its read-ahead, the tar
// extraction (this file) and the extraction on a thread of its own
// (background_extract.h), the no-follow access below a directory
// (beneath.h) and the file steps that the other rooms share (file_ops.h).
// It knows nothing of HTTP or of the cache.
//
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
#include "unpack/byte_source.h"
#include "unpack/creation_log.h"
#include "unpack/dedup_index.h"

namespace prebake {

// Unpacks filePath into destDir, a path built with joinPath. At the first
// failure it returns; whatever was created so far stays. With log, every
// file and directory about to be created below destDir is noted there.
Error extractTarGZ(const std::string& filePath, const std::string& destDir,
                   CreationLog* log = nullptr);

// The same from an archive already open as source, such as a file that a
// download is still writing; the errors are those of extractTarGZ after the
// file's opening. With digests, each regular file of kDedupMinSize bytes or
// more is hashed as it is written and noted there by its path below destDir.
Error extractTarGZFrom(ByteSource& source, const std::string& destDir,
                       CreationLog* log = nullptr,
                       ServerDigests* digests = nullptr);

}  // namespace prebake
