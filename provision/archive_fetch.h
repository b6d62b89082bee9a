// ArchiveFetch: the way of one archive of a commit (the server's build, the
// CLI's) to what is unpacked from it. It owns the cache lookup and the
// "Using cached" line, the download with its retries while the unpack reads
// the file as it grows, and the staging of a downloaded archive for the
// cache with its "Could not cache" line. With verification on, it also
// checks the archive's SHA-256, computed as the download writes the file or
// as the unpack reads the cache file, against the digest expected of it,
// once the archive is whole and before its caller lays out what it holds,
// and stages the digest beside the archive in the cache. What differs
// between the archives comes in: their texts, address, cache name and where
// the download is saved, and what unpacks them (a tree, or one file).
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "download/cache.h"
#include "download/digest_list.h"
#include "download/http_download.h"
#include "download/progress.h"
#include "download/retry.h"
#include "download/sha256.h"
#include "unpack/byte_source.h"

namespace prebake {

// The words of one kind of archive in the lines and errors.
struct ArchiveTexts {
  // "VS Code server binary": the Downloading, Using cached and Retrying
  // lines name the archive so.
  const char* subject;
  // "binary": the Could not cache line names it so.
  const char* cacheSubject;
  // "error extracting tarball": before every unpack failure.
  const char* extracting;
  // "error removing the failed download": before a failed clean start.
  const char* removing;
  // "error verifying binary": before a digest that does not match, or that
  // cannot be had.
  const char* verifying;
  // The download's error beginnings.
  DownloadWords words;
  // Whether a finished download prints "Downloaded and saved binary to
  // <path>".
  bool reportSaved;
};

// Where one archive comes from and goes.
struct ArchiveSource {
  std::string commitHash;
  std::string link;          // The download address.
  std::string metadataLink;  // The address of its published digest.
  std::string cacheName;     // Its file name in the cache.
  std::string archivePath;   // Where a download is saved.
};

// What the run's settings ask of every archive.
struct ArchiveRules {
  const std::string& updateBase;  // Where the update service is asked.
  const DownloadCache& cache;
  const RetryPolicy& retry;
  const Verification& verify;
  ProgressReporter* progress;  // Null: no progress lines.
};

// A downloaded archive staged for the cache, to be moved into it once the
// whole commit has succeeded; dropped uncommitted, it is removed.
class StagedArchive {
 public:
  // Moves the archive into the cache. A failure is reported ("Could not
  // cache <what> at commit <commit>: <cause>"), not returned: the build is
  // still provisioned. Without a staged archive it does nothing.
  void commit();

 private:
  friend class ArchiveFetch;
  StagedFile file_;
  StagedFile digest_;  // Its digest file, when it was verified.
  const ArchiveTexts* texts_ = nullptr;
  std::string commitHash_;
};

class ArchiveFetch {
 public:
  // Reads the archive from its first byte to its end.
  using Unpack = std::function<Error(ByteSource& archive)>;
  // Takes back what a failed unpack made, before the next attempt.
  using Clear = std::function<Error()>;

  // Runs before a cache hit is unpacked (to clear what is in the way); a
  // failure ends the fetch.
  using BeforeHit = std::function<Error()>;

  ArchiveFetch(const ArchiveTexts& texts, ArchiveSource source,
               const ArchiveRules& rules);

  // Unpacks the archive from the cache file when there is one (cacheFile()
  // then names it; a failure names it too), else from a download, tried
  // again as the policy allows, each retry after clear and the removal of
  // the partial archive. With verification on, the digest expected comes
  // from the pinned list, else from the update service's metadata, asked
  // for before the download or the cache hit's unpack (and tried again
  // under the same rules); a digest that does not match fails it
  // ("<verifying>: sha256 <got> of <archive> does not match <want> <where
  // it comes from>"), and so does a cache hit's digest file that records
  // another digest ("... sha256 <hex> recorded in <file> does not match
  // ..."); a download's mismatch is tried again like a body cut short, and
  // on a final mismatch clear takes back what was unpacked. A match prints
  // "Verified <subject> at commit <commit>: sha256 <hex>".
  // beforeHit, when given, runs before a cache hit is unpacked.
  Error obtain(const Unpack& unpack, const Clear& clear,
               const BeforeHit& beforeHit = nullptr);

  // Where a download of the archive is saved.
  const std::string& archivePath() const { return source_.archivePath; }
  // The cache file the archive came from; empty after a download.
  const std::string& cacheFile() const { return cacheFile_; }
  // Where the archive came from, for the line that names a failed commit:
  // "<subject> from <address or cache file>", or "metadata of <subject>
  // from <metadata address>" when asking for its digest failed.
  std::string origin() const;

  // After a download: stages the archive for the cache, with its digest
  // file when it was verified (a failure is reported as
  // StagedArchive::commit reports one), and removes it from where it was
  // saved. After a cache hit it does nothing.
  void stage(StagedArchive& staged) const;

 private:
  Error unpackCached(int fd, const Unpack& unpack);
  Error download(const Unpack& unpack, DownloadFailure& failure);
  Error expectFromList();
  Error expectPublished(DownloadFailure& failure);
  Error checkRecord();
  Error takeBackRefused(const Error& err, const Clear& clear);
  Error check(const std::string& got, const std::string& archive);
  // "<subject> at commit <commit>", as the lines name the archive.
  std::string subjectAtCommit() const;
  // The line of a digest that matched.
  void reportVerified() const;

  const ArchiveTexts& texts_;
  const ArchiveSource source_;
  const DownloadCache& cache_;
  const RetryPolicy& retry_;
  const Verification& verify_;
  const DownloadLimits limits_;  // Of every transfer of the archive.
  std::string cacheFile_;
  Sha256 digest_;             // Of the archive as it is written or read.
  std::string expected_;      // The digest it must have; empty: not known yet.
  std::string expectedFrom_;  // Where that comes from: "listed in <file>".
  std::string verified_;      // The digest it was found to have.
  bool mismatched_ = false;   // The last attempt's digest did not match.
  // The metadata's address when asking for it failed.
  std::string failedMetadata_;
};

}  // namespace prebake
