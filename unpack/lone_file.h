// Lone-file extraction: the data of the one file of a gzip-compressed tar
// archive that must hold nothing else, such as the editor's CLI build (the
// program `code` alone). The member must be a regular file of the expected
// name; a second member, another name, a directory, a link or a device is
// an error that names what was found, and nothing of it is ever made on
// disk. The file's data goes to a descriptor the caller opened, so that the
// caller decides where the file lives and when it takes its final name.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "unpack/byte_source.h"

namespace prebake {

// Copies the data of the archive's only member, the regular file `name`, to
// outFd (outPath names it in errors). The gzip stream is read to its end,
// so a cut or damaged archive fails even after a whole member. Errors:
// "error creating gzip reader: %v", "error reading tar header: %v",
// "error copying file <outPath>: %v", or a text naming the wrong member.
Error extractLoneFile(ByteSource& source, std::string_view name, int outFd,
                      const std::string& outPath);

}  // namespace prebake
