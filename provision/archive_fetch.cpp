#include "provision/archive_fetch.h"

#include <unistd.h>

#include "common/console.h"
#include "common/unique_fd.h"
#include "unpack/background_extract.h"
#include "unpack/growing_file.h"

namespace prebake {

Error ArchiveFetch::obtain(const Unpack& unpack, const Clear& clear) {
  UniqueFd cached;
  Error err = cache_.lookup(source_.cacheName, cacheFile_, cached);
  if (err.failed()) {
    return err.wrap("error opening file")
        .wrap(cacheFile_)
        .wrap(texts_.extracting);
  }
  if (cached.valid()) return unpackCached(cached.get(), unpack);
  return runAttempts(
      retry_, std::string(texts_.subject) + " at commit " + source_.commitHash,
      [&](DownloadFailure& failure) { return download(unpack, failure); },
      [&](const DownloadFailure& failure) {
        Error cleared = removeFailedDownload(source_.archivePath, failure);
        if (cleared.ok()) cleared = clear();
        return cleared.wrap(texts_.removing);
      });
}

// A cached archive is unpacked where it lies. A failure names the cache
// file, so that the user knows what to delete; there is no second try by
// download, since what it was unpacked into may already hold part of it.
Error ArchiveFetch::unpackCached(int fd, const Unpack& unpack) const {
  writeOut("Using cached " + std::string(texts_.subject) + " at commit " +
           source_.commitHash + " from " + cacheFile_ + "\n");
  FdSource source(fd);
  return unpack(source).wrap(cacheFile_).wrap(texts_.extracting);
}

// Downloads the archive and unpacks it from the file while the download is
// still writing it. A failed download is reported even when the unpack has
// failed too (the unpack stops at its next read); an unpack's failure only
// once the archive is saved whole.
Error ArchiveFetch::download(const Unpack& unpack,
                             DownloadFailure& failure) const {
  writeOut("Downloading " + std::string(texts_.subject) + " at commit " +
           source_.commitHash + " from " + source_.link + "\n");
  GrowingFile archive;
  BackgroundExtraction unpacking(source_.archivePath, unpack, archive);
  UniqueFd file;
  Error err = downloadToFile(source_.link, source_.archivePath, file, &archive,
                             texts_.words, retry_.limits(), &failure);
  if (err.failed()) return err;
  if (texts_.reportSaved) {
    writeOut("Downloaded and saved binary to " + source_.archivePath + "\n");
  }
  file.reset();
  return unpacking.wait().wrap(texts_.extracting);
}

namespace {

void reportNotCached(const ArchiveTexts& texts, const std::string& commitHash,
                     const Error& err) {
  writeOut("Could not cache " + std::string(texts.cacheSubject) +
           " at commit " + commitHash + ": " + err.message() + "\n");
}

}  // namespace

void StagedArchive::commit() {
  Error err = file_.commit();
  if (err.failed()) reportNotCached(*texts_, commitHash_, err);
}

void ArchiveFetch::stage(StagedArchive& staged) const {
  if (!cacheFile_.empty()) return;
  staged.texts_ = &texts_;
  staged.commitHash_ = source_.commitHash;
  Error err =
      cache_.stage(source_.cacheName, source_.archivePath, staged.file_);
  if (err.failed()) reportNotCached(texts_, source_.commitHash, err);
  (void)::unlink(source_.archivePath.c_str());
}

}  // namespace prebake
