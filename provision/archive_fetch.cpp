#include "provision/archive_fetch.h"

#include <unistd.h>

#include <vector>

#include "common/console.h"
#include "common/unique_fd.h"
#include "download/published_digest.h"
#include "download/response_facts.h"
#include "unpack/background_extract.h"
#include "unpack/growing_file.h"

namespace prebake {

namespace {

constexpr size_t kDrainBufferSize = 256 * 1024;

// Feeds the digest every byte the unpack reads, and the rest of the file
// that it leaves unread, so that the cache file is read once for both.
class DigestingSource : public ByteSource {
 public:
  DigestingSource(ByteSource& inner, Sha256& digest)
      : inner_(inner), digest_(digest) {}

  Error read(char* buf, size_t size, size_t& n) override {
    Error err = inner_.read(buf, size, n);
    if (err.ok()) digest_.update(buf, n);
    return err;
  }

  // Reads the source to its end.
  Error drain() {
    std::vector<char> buf(kDrainBufferSize);
    for (size_t n = 1; n != 0;) {
      Error err = read(buf.data(), buf.size(), n);
      if (err.failed()) return err;
    }
    return Error();
  }

 private:
  ByteSource& inner_;
  Sha256& digest_;
};

void reportNotCached(const ArchiveTexts& texts, const std::string& commitHash,
                     const Error& err) {
  writeOut("Could not cache " + std::string(texts.cacheSubject) +
           " at commit " + commitHash + ": " + err.message() + "\n");
}

}  // namespace

void StagedArchive::commit() {
  if (!file_.staged()) return;
  Error err = file_.commit();
  if (err.ok()) err = digest_.commit();
  if (err.failed()) reportNotCached(*texts_, commitHash_, err);
}

ArchiveFetch::ArchiveFetch(const ArchiveTexts& texts, ArchiveSource source,
                           const ArchiveRules& rules)
    : texts_(texts),
      source_(std::move(source)),
      cache_(rules.cache),
      retry_(rules.retry),
      verify_(rules.verify),
      limits_(rules.retry.limits(rules.progress, subjectAtCommit())) {}

std::string ArchiveFetch::subjectAtCommit() const {
  return std::string(texts_.subject) + " at commit " + source_.commitHash;
}

void ArchiveFetch::reportVerified() const {
  writeOut("Verified " + subjectAtCommit() + ": sha256 " + verified_ + "\n");
}

std::string ArchiveFetch::origin() const {
  if (!failedMetadata_.empty()) {
    return "metadata of " + std::string(texts_.subject) + " from " +
           failedMetadata_;
  }
  return std::string(texts_.subject) + " from " +
         (cacheFile_.empty() ? source_.link : cacheFile_);
}

Error ArchiveFetch::obtain(const Unpack& unpack, const Clear& clear,
                           const BeforeHit& beforeHit) {
  UniqueFd cached;
  Error err = cache_.lookup(source_.cacheName, cacheFile_, cached);
  if (err.failed()) {
    return err.wrap("error opening file")
        .wrap(cacheFile_)
        .wrap(texts_.extracting);
  }
  if (verify_.enabled()) {
    err = expectFromList();
    if (err.failed()) return err;
  }
  if (cached.valid()) {
    if (beforeHit) err = beforeHit();
    if (err.failed()) return err;
    return takeBackRefused(unpackCached(cached.get(), unpack), clear);
  }
  err = runAttempts(
      retry_, subjectAtCommit(),
      [&](DownloadFailure& failure) { return download(unpack, failure); },
      [&](const DownloadFailure& failure) {
        Error cleared = removeFailedDownload(source_.archivePath, failure);
        if (cleared.ok()) cleared = clear();
        return cleared.wrap(texts_.removing);
      });
  return takeBackRefused(err, clear);
}

// What was unpacked from an archive whose digest did not match goes at
// once, whatever the retry policy, so that none of it outlives the run.
Error ArchiveFetch::takeBackRefused(const Error& err, const Clear& clear) {
  if (err.ok() || !mismatched_) return err;
  Error undone = clear();
  if (undone.failed()) {
    return Error::fail(err.message() + "; " +
                       undone.wrap(texts_.removing).message());
  }
  return err;
}

// The digest from the run's pinned list. Without one, expected_ stays
// empty: the update service's is asked for.
Error ArchiveFetch::expectFromList() {
  if (!verify_.pinnedPath.empty()) {
    const std::string* hex = verify_.pinned.find(source_.cacheName);
    if (hex == nullptr) {
      return Error::fail(std::string(texts_.verifying) + ": no sha256 for " +
                         source_.cacheName + " in " + verify_.pinnedPath);
    }
    expected_ = *hex;
    expectedFrom_ = "listed in " + verify_.pinnedPath;
  }
  return Error();
}

// The digest recorded beside a cache file is no proof of it, only a note of
// what it was: one that differs from the authority's fails the hit as a
// mismatch does.
Error ArchiveFetch::checkRecord() {
  std::string path;
  std::string hex;
  Error err = cache_.recordedDigest(source_.cacheName, path, hex);
  if (err.failed()) return err.wrap(texts_.verifying);
  if (hex.empty() || hex == expected_) return Error();
  mismatched_ = true;
  return Error::fail(std::string(texts_.verifying) + ": sha256 " + hex +
                     " recorded in " + path + " does not match " + expected_ +
                     " " + expectedFrom_);
}

// The digest the update service publishes, asked for once per archive: a
// retry after a failed download keeps it.
Error ArchiveFetch::expectPublished(DownloadFailure& failure) {
  PublishedDigest published;
  Error err = fetchPublishedDigest(source_.metadataLink, source_.commitHash,
                                   limits_, published, failure);
  if (err.failed()) {
    failedMetadata_ = published.url;
    return err.wrap(texts_.verifying);
  }
  failedMetadata_.clear();
  expected_ = published.hex;
  expectedFrom_ = "published at " + published.url;
  return Error();
}

// A digest that does not match is the failure, whatever the unpack made of
// the archive; else the unpack's result stands.
Error ArchiveFetch::check(const std::string& got, const std::string& archive) {
  if (got != expected_) {
    mismatched_ = true;
    return Error::fail(std::string(texts_.verifying) + ": sha256 " + got +
                       " of " + archive + " does not match " + expected_ + " " +
                       expectedFrom_);
  }
  verified_ = got;
  return Error();
}

// A cached archive is unpacked where it lies. A failure names the cache
// file, so that the user knows what to delete; there is no second try by
// download, since what it was unpacked into may already hold part of it.
Error ArchiveFetch::unpackCached(int fd, const Unpack& unpack) {
  writeOut("Using cached " + subjectAtCommit() + " from " + cacheFile_ + "\n");
  FdSource file(fd);
  if (!verify_.enabled()) {
    return unpack(file).wrap(cacheFile_).wrap(texts_.extracting);
  }
  if (expected_.empty()) {
    Error err = runAttempts(
        retry_, "metadata of " + subjectAtCommit(),
        [&](DownloadFailure& failure) { return expectPublished(failure); },
        [](const DownloadFailure&) { return Error(); });
    if (err.failed()) return err;
  }
  Error err = checkRecord();
  if (err.failed()) return err;
  digest_.reset();
  DigestingSource source(file, digest_);
  Error unpacked = unpack(source);
  // A read error stops both alike; the unpack's report of it stands.
  Error drained = source.drain();
  if (unpacked.ok()) unpacked = drained;
  if (drained.ok()) {
    err = check(digest_.hexDigest(), cacheFile_);
    if (err.failed()) return err;
  }
  if (unpacked.failed())
    return unpacked.wrap(cacheFile_).wrap(texts_.extracting);
  reportVerified();
  return Error();
}

// Downloads the archive and unpacks it from the file while the download is
// still writing it. A failed download is reported even when the unpack has
// failed too (the unpack stops at its next read); an unpack's failure only
// once the archive is saved whole.
Error ArchiveFetch::download(const Unpack& unpack, DownloadFailure& failure) {
  mismatched_ = false;
  if (verify_.enabled() && expected_.empty()) {
    Error err = expectPublished(failure);
    if (err.failed()) return err;
  }
  writeOut("Downloading " + subjectAtCommit() + " from " + source_.link + "\n");
  GrowingFile archive;
  BackgroundExtraction unpacking(source_.archivePath, unpack, archive);
  UniqueFd file;
  ResponseFacts response;
  Sha256* digest = verify_.enabled() ? &digest_ : nullptr;
  digest_.reset();
  Error err =
      downloadToFile(source_.link, source_.archivePath, file, &archive,
                     texts_.words, limits_, &failure, &response, digest);
  if (err.failed()) return err;
  if (texts_.reportSaved) {
    writeOut("Downloaded and saved binary to " + source_.archivePath + "\n");
  }
  file.reset();
  Error unpacked =
      withAnswer(unpacking.wait(), response).wrap(texts_.extracting);
  if (digest == nullptr) return unpacked;
  err = check(digest_.hexDigest(), source_.archivePath);
  if (err.failed()) {
    // A wrong archive may be a mirror's passing fault: another attempt may
    // cure it, from a clean start, as for a body cut short.
    failure.kind = DownloadFailure::Kind::kCutBody;
    failure.fileCreated = true;
    return err;
  }
  if (unpacked.failed()) return unpacked;
  reportVerified();
  return Error();
}

void ArchiveFetch::stage(StagedArchive& staged) const {
  if (!cacheFile_.empty()) return;
  staged.texts_ = &texts_;
  staged.commitHash_ = source_.commitHash;
  // The digest first: an archive that was verified is cached only with it.
  Error err;
  if (!verified_.empty()) {
    err = cache_.stageDigest(source_.cacheName, verified_, staged.digest_);
  }
  if (err.ok()) {
    err = cache_.stage(source_.cacheName, source_.archivePath, staged.file_);
  }
  if (err.failed()) reportNotCached(texts_, source_.commitHash, err);
  (void)::unlink(source_.archivePath.c_str());
}

}  // namespace prebake
