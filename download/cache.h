// The download cache: a directory, named by VSCODE_PREBAKE_CACHE, of server
// archives kept between runs, one file per build named
// server-linux-<arch>-<commit>.tar.gz, so that a rebuild makes no request for
// a build it has had before and an air-gapped site can seed it by hand. It
// owns the naming, the start-up check of the directory, the lookup before a
// download and the store after a complete unpack. A store moves the archive
// into place with one rename, so that a reader (another worker, another run
// over the same directory) sees no file or a whole one, never part of one.
// Nothing is ever evicted.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace prebake {

// The name of a build's file in the cache directory.
std::string cacheFileName(std::string_view arch, std::string_view commitHash);

// The name of the file of a commit's CLI build (the editor's command-line
// program) in the cache directory: cli-alpine-<arch>-<commit>.tar.gz.
std::string cliCacheFileName(std::string_view arch,
                             std::string_view commitHash);

// Moves the file source to dest, replacing what dest names, in one rename.
// Across file systems it copies source to a fresh temporary name beside dest
// (mode as source's) and renames that; source then stays. On failure dest is
// as it was and no temporary file is left. The cause names the failed call.
Error storeAtomically(const std::string& source, const std::string& dest);

class DownloadCache {
 public:
  // No cache until prepare succeeds with a directory.
  DownloadCache() = default;

  // Takes dir as the cache (null or empty: no cache), creating it with its
  // missing parents (0755), and checks that files can be made in it. A
  // failure is the line to print: "Cache directory <dir> is not usable:
  // <cause>".
  Error prepare(const char* dir);

  bool enabled() const { return !dir_.empty(); }

  // The path of the build's cache file when one is there; "" otherwise, and
  // always without a cache.
  std::string lookup(std::string_view arch, std::string_view commitHash) const;

  // Stores archivePath, a download that unpacked completely, as the build's
  // cache file; archivePath may be gone afterwards. Without a cache it does
  // nothing.
  Error store(std::string_view arch, std::string_view commitHash,
              const std::string& archivePath) const;

  // The same for any archive, by its file name in the cache directory.
  std::string lookupFile(const std::string& name) const;
  Error storeFile(const std::string& name,
                  const std::string& archivePath) const;

 private:
  std::string dir_;
};

}  // namespace prebake
