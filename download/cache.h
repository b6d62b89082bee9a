// The download cache: a directory, named by VSCODE_PREBAKE_CACHE, of server
// archives kept between runs, one file per build named
// server-linux-<arch>-<commit>.tar.gz, so that a rebuild makes no request for
// a build it has had before and an air-gapped site can seed it by hand. It
// owns the naming, the start-up check of the directory, the lookup before a
// download and the store of an archive that was unpacked and laid out. A
// store is staged under a temporary name in the directory as soon as the
// unpack is complete and moved into place with one rename once the rest has
// succeeded, so that a reader (another worker, another run over the same
// directory) sees no file or a whole one, never part of one, and never a
// build that failed. Nothing is ever evicted.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace prebake {

// The name of a build's file in the cache directory: <build>-<commit>.tar.gz,
// as server-linux-x64-<commit>.tar.gz.
std::string cacheFileName(std::string_view build, std::string_view commitHash);

// The name of the file of a commit's CLI build (the editor's command-line
// program) in the cache directory: cli-alpine-<arch>-<commit>.tar.gz.
std::string cliCacheFileName(std::string_view arch,
                             std::string_view commitHash);

// The name of the file beside the cache file fileName that records its
// SHA-256 digest in sha256sum's format: <fileName>.sha256.
std::string digestFileName(std::string_view fileName);

// A file on its way to its final name: held under a fresh temporary name
// beside that name, synced to disk, until commit() renames it there, so that
// a reader sees no file or a whole one and a crash cannot leave part of one
// under the final name. Dropped uncommitted, the temporary file is removed.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { drop(); }

  // Moves source to a fresh temporary name beside dest, replacing anything
  // staged in out before. Across file systems it copies source there (mode
  // as source's), and source stays. On failure nothing is staged and no
  // temporary file is left. The cause names the failed call.
  static Error stage(const std::string& source, const std::string& dest,
                     StagedFile& out);

  // Writes text to a fresh temporary file beside dest (mode 0644), to be
  // renamed there the same way.
  static Error stageText(std::string_view text, const std::string& dest,
                         StagedFile& out);

  bool staged() const { return !temp_.empty(); }
  const std::string& tempPath() const { return temp_; }

  // Renames the staged file to dest, replacing what dest names; then nothing
  // is staged. Without a staged file it does nothing. On failure the
  // temporary file is removed.
  Error commit();

 private:
  void drop();

  std::string temp_;
  std::string dest_;
};

class DownloadCache {
 public:
  // No cache until prepare succeeds with a directory.
  DownloadCache() = default;

  // Takes dir as the cache (null or empty: no cache), creating it with its
  // missing parents (0755), and checks that it is a directory that can be
  // read. One that cannot be written is still taken: its hits are served,
  // and each stage fails with its cause. A failure is the line to print:
  // "Cache directory <dir> is not usable: <cause>".
  Error prepare(const char* dir);

  bool enabled() const { return !dir_.empty(); }

  // Looks up the cache file fileName (cacheFileName gives a build's). A
  // regular file there is a hit: path names it and file holds it open for
  // reading. Nothing there is a miss: path stays empty. Anything else there
  // (a FIFO, a directory), or a file that cannot be opened, fails with path
  // set and the cause "open <path>: <reason>"; nothing is opened in a way
  // that blocks. Without a cache every lookup is a miss.
  Error lookup(std::string_view fileName, std::string& path,
               UniqueFd& file) const;

  // Stages archivePath, an archive that unpacked completely, to become the
  // cache file fileName once staged.commit() is called, which is to happen
  // only after everything else done with it has succeeded. archivePath may be
  // gone afterwards. Without a cache it stages nothing.
  Error stage(std::string_view fileName, const std::string& archivePath,
              StagedFile& staged) const;

  // Stages the digest of the archive staged as fileName, hex, to become its
  // digest file, committed with it. Without a cache it stages nothing.
  Error stageDigest(std::string_view fileName, std::string_view hex,
                    StagedFile& staged) const;

  // The digest recorded beside the cache file fileName: path names the
  // digest file, and hex holds its digest in lower case, or stays empty
  // when there is no digest file. A digest file that cannot be read, or
  // that lists no digest for fileName, fails with the cause.
  Error recordedDigest(std::string_view fileName, std::string& path,
                       std::string& hex) const;

 private:
  std::string dir_;
};

}  // namespace prebake
