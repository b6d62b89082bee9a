#include "provision/provision.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/console.h"
#include "common/path.h"
#include "common/quote.h"
#include "common/unique_fd.h"
#include "download/cache.h"
#include "download/http_download.h"
#include "download/response_facts.h"
#include "download/retry.h"
#include "provision/clients.h"
#include "provision/server_in_place.h"
#include "unpack/background_extract.h"
#include "unpack/beneath.h"
#include "unpack/byte_source.h"
#include "unpack/creation_log.h"
#include "unpack/extract.h"
#include "unpack/file_ops.h"
#include "unpack/growing_file.h"

namespace prebake {

namespace {

bool isHashChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '~';
}

// The hash becomes a directory name and part of the address, so it may hold
// only characters that are inert in both.
Error checkCommitHash(const std::string& commitHash) {
  for (const char c : commitHash) {
    if (!isHashChar(c)) {
      return Error::fail("error checking commit hash " + quoted(commitHash) +
                         ": only A-Z, a-z, 0-9, '.', '_', '-' and '~' may "
                         "appear in it");
    }
  }
  return Error();
}

// The archive must have left exactly one directory; it becomes server.
Error moveIntoPlace(const std::string& vscodeServerDir,
                    const std::string& newPath) {
  std::vector<DirEntry> entries;
  Error err = listDir(vscodeServerDir, entries);
  if (err.failed()) return err.wrap("error reading directory");
  if (entries.size() != 1 || !entries[0].isDirectory) {
    return Error::fail("unexpected contents in " + vscodeServerDir +
                       ", expected exactly one directory");
  }
  const std::string oldPath = joinPath({vscodeServerDir, entries[0].name});
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return Error::fail("error renaming directory: " +
                       sysCause("rename", oldPath + " " + newPath, errno));
  }
  writeOut("Renamed directory " + oldPath + " to " + newPath + "\n");
  return Error();
}

// Mode 0755 for rel. In a server kept in place, an entry already at 0755
// is left alone: on an overlay file system, as in an image layer, even a
// chmod to the same mode copies the whole file up into the new layer.
Error makeExecutable(const BeneathDir& dir, const std::string& rel,
                     bool inPlace) {
  struct stat st;
  if (inPlace && dir.status(rel, st).ok() && !S_ISLNK(st.st_mode) &&
      (st.st_mode & 07777) == 0755) {
    return Error();
  }
  return dir.setMode(rel, 0755);
}

// Each entry of server/bin/helpers gets mode 0755. Helpers that cannot be
// examined are no failure; a link in their place is not followed.
Error makeHelpersRunnable(const BeneathDir& dir, bool inPlace) {
  const std::string helpersRel = "server/bin/helpers";
  struct stat st;
  if (dir.status(helpersRel, st).failed()) return Error();
  std::vector<DirEntry> helpers;
  Error err = dir.listDir(helpersRel, helpers);
  if (err.failed()) return err.wrap("error reading directory");
  for (const DirEntry& helper : helpers) {
    const std::string rel = helpersRel + "/" + helper.name;
    err = makeExecutable(dir, rel, inPlace);
    if (err.failed()) {
      return err.wrap("error making " + joinPath({dir.path(), rel}) +
                      " executable");
    }
  }
  return Error();
}

// server/bin/code-server, server/node and each entry of server/bin/helpers
// get mode 0755; a build without helpers is complete after node. inPlace
// is set for a server kept from an earlier run.
Error makeRunnable(const std::string& vscodeServerDir, bool inPlace) {
  BeneathDir dir;
  Error err = BeneathDir::open(vscodeServerDir, Resolve::kKernel, dir);
  if (err.failed()) return err.wrap("error making code-server executable");
  err = makeExecutable(dir, "server/bin/code-server", inPlace);
  if (err.failed()) return err.wrap("error making code-server executable");
  err = makeExecutable(dir, "server/node", inPlace);
  if (err.failed()) return err.wrap("error making node executable");
  return makeHelpersRunnable(dir, inPlace);
}

// Downloads the archive into binaryPath and unpacks it into vscodeServerDir
// from that file while the download is still writing it. A failed download
// is reported even when the unpack has failed too (the unpack stops at its
// next read); an unpack's failure only once the archive is saved whole.
// With log, what the unpack creates is noted there; with digests, the
// digests of its files.
Error downloadAndUnpack(const std::string& commitHash, const std::string& link,
                        const std::string& binaryPath,
                        const std::string& vscodeServerDir,
                        const DownloadLimits& limits, CreationLog* log,
                        ServerDigests* digests, DownloadFailure& failure) {
  ResponseFacts response;
  writeOut("Downloading VS Code server binary at commit " + commitHash +
           " from " + link + "\n");
  GrowingFile archive;
  BackgroundExtraction unpack(
      binaryPath,
      [&vscodeServerDir, log, digests](ByteSource& source) {
        // A failed attempt's files are gone; so are their digests.
        if (digests != nullptr) digests->clear();
        return extractTarGZFrom(source, vscodeServerDir, log, digests);
      },
      archive);
  UniqueFd file;
  Error err = downloadToFile(link, binaryPath, file, &archive, DownloadWords(),
                             limits, &failure, &response);
  if (err.failed()) return err;
  writeOut("Downloaded and saved binary to " + binaryPath + "\n");
  file.reset();
  return withAnswer(unpack.wait(), response).wrap("error extracting tarball");
}

// Takes back what a failed attempt left, so that the next one starts
// clean: what its unpack created, and the archive when it got as far as
// creating it. What was there before the attempt stays.
Error startClean(CreationLog& created, const std::string& binaryPath,
                 const std::string& vscodeServerDir,
                 const DownloadFailure& failure) {
  Error err = removeFailedDownload(binaryPath, failure);
  if (err.ok()) err = created.undo(vscodeServerDir);
  return err.wrap("error removing the failed download");
}

// The download and unpack, tried again as the run's policy allows. Only
// with retries is the unpack's work noted, so that without them nothing
// more happens than one attempt.
Error downloadWithRetries(const std::string& commitHash,
                          const std::string& link,
                          const std::string& binaryPath,
                          const std::string& vscodeServerDir,
                          const ProvisionOptions& options,
                          ServerDigests* digests) {
  const RetryPolicy& retry = options.retry;
  CreationLog created;
  CreationLog* log = retry.retries > 0 ? &created : nullptr;
  const std::string what = "VS Code server binary at commit " + commitHash;
  const DownloadLimits limits = retry.limits(options.progress, what);
  return runAttempts(
      retry, what,
      [&](DownloadFailure& failure) {
        return downloadAndUnpack(commitHash, link, binaryPath, vscodeServerDir,
                                 limits, log, digests, failure);
      },
      [&](const DownloadFailure& failure) {
        return startClean(created, binaryPath, vscodeServerDir, failure);
      });
}

// The build's source for the line that names a failed commit: the cache
// file it was taken from, else its address. The platform is known to be
// supported by the time a build was looked for.
std::string serverSource(const std::string& commitHash,
                         const std::string& targetPlatform,
                         const std::string& cacheFile) {
  return "VS Code server binary from " +
         (cacheFile.empty()
              ? getVSCodeServerBinaryURL(commitHash, targetPlatform)
              : cacheFile);
}

const char* architectureOrExit(const std::string& targetPlatform) {
  const char* arch = architectureWord(targetPlatform);
  if (arch == nullptr) fatal(1, {"Unsupported platform:", targetPlatform});
  return arch;
}

// A build that could not be cached is still provisioned. what is "binary"
// for the server's archive.
void reportNotCached(const std::string& what, const std::string& commitHash,
                     const Error& err) {
  writeOut("Could not cache " + what + " at commit " + commitHash + ": " +
           err.message() + "\n");
}

// An archive that a killed run left at binaryPath would be a second entry
// beside the unpacked tree. It is removed as a download would empty it: only
// a regular file that no other name shares; anything else there fails.
Error removeLeftoverArchive(const std::string& binaryPath) {
  struct stat st;
  if (::lstat(binaryPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Error::fail(sysCause("lstat", binaryPath, errno));
  }
  const int refusal = S_ISLNK(st.st_mode)    ? ELOOP
                      : !S_ISREG(st.st_mode) ? kNotRegularFile
                      : st.st_nlink != 1     ? kOtherHardLinks
                                             : 0;
  if (refusal != 0) {
    return Error::fail(noFollowCause("unlink", binaryPath, refusal));
  }
  if (::unlink(binaryPath.c_str()) != 0 && errno != ENOENT) {
    return Error::fail(sysCause("unlink", binaryPath, errno));
  }
  return Error();
}

// A cached build is unpacked where it lies. A failure names the cache file,
// so that the user knows what to delete; there is no second try by download,
// since the commit server directory may already hold part of a tree.
Error unpackCached(const std::string& commitHash, const std::string& cacheFile,
                   int fd, const std::string& vscodeServerDir,
                   ServerDigests* digests) {
  writeOut("Using cached VS Code server binary at commit " + commitHash +
           " from " + cacheFile + "\n");
  FdSource source(fd);
  return extractTarGZFrom(source, vscodeServerDir, nullptr, digests)
      .wrap(cacheFile)
      .wrap("error extracting tarball");
}

// Downloads and unpacks the build, then stages the archive for the cache
// (a build that could not be cached is still provisioned) and removes it
// from the commit server directory.
Error fetchAndUnpack(const std::string& commitHash,
                     const std::string& targetPlatform,
                     const ProvisionOptions& options, const std::string& arch,
                     const std::string& vscodeServerDir, StagedFile& staged,
                     ServerDigests* digests) {
  const std::string link = getVSCodeServerBinaryURL(commitHash, targetPlatform);
  const std::string binaryPath =
      joinPath({vscodeServerDir, "vscode-server.tar.gz"});
  Error err = downloadWithRetries(commitHash, link, binaryPath, vscodeServerDir,
                                  options, digests);
  if (err.failed()) return err;
  err =
      options.cache.stage(cacheFileName(arch, commitHash), binaryPath, staged);
  if (err.failed()) reportNotCached("binary", commitHash, err);
  (void)::unlink(binaryPath.c_str());
  return Error();
}

// Where the build comes from: the cache file when there is one (cacheFile
// then names it), else a download, staged for the cache once it unpacked.
// With digests, the unpack notes its files' digests there.
Error obtainBuild(const std::string& commitHash,
                  const std::string& targetPlatform,
                  const ProvisionOptions& options,
                  const std::string& vscodeServerDir, std::string& cacheFile,
                  StagedFile& staged, ServerDigests* digests) {
  const DownloadCache& cache = options.cache;
  const std::string arch =
      cache.enabled() ? architectureOrExit(targetPlatform) : "";
  UniqueFd cached;
  Error err = cache.lookup(cacheFileName(arch, commitHash), cacheFile, cached);
  if (err.failed()) {
    return err.wrap("error opening file")
        .wrap(cacheFile)
        .wrap("error extracting tarball");
  }
  if (cached.valid()) {
    err = removeLeftoverArchive(
        joinPath({vscodeServerDir, "vscode-server.tar.gz"}));
    if (err.failed()) return err.wrap("error removing the leftover archive");
    return unpackCached(commitHash, cacheFile, cached.get(), vscodeServerDir,
                        digests);
  }
  return fetchAndUnpack(commitHash, targetPlatform, options, arch,
                        vscodeServerDir, staged, digests);
}

// The unpacked tree becomes server with its programs executable. For a
// cached build a failure names the cache file, which holds the fault.
Error layOut(const std::string& vscodeServerDir, const std::string& cacheFile) {
  Error err =
      moveIntoPlace(vscodeServerDir, joinPath({vscodeServerDir, "server"}));
  if (err.ok()) err = makeRunnable(vscodeServerDir, /*inPlace=*/false);
  if (err.failed() && !cacheFile.empty()) {
    return err.wrap("error laying out the build from " + cacheFile);
  }
  return err;
}

// The laid-out server's files that match those of servers before it become
// hard links to them; its digests were noted below the archive's top
// directory, which is server now.
Error linkIdentical(DedupIndex* dedup, const std::string& vscodeServerDir,
                    ServerDigests& digests) {
  if (dedup == nullptr) return Error();
  digests.renameTop("server");
  return dedup->linkServer(vscodeServerDir, digests);
}

// The build, from the cache or a download, unpacked and laid out as
// server, its files linked to identical ones of earlier servers when the
// run asks; a download is staged in toCache.
Error provisionServer(const std::string& commitHash,
                      const std::string& targetPlatform,
                      const ProvisionOptions& options,
                      const std::string& vscodeServerDir, StagedFile& toCache,
                      std::string& cacheFile, std::string& failedSource) {
  ServerDigests digests;
  Error err = obtainBuild(commitHash, targetPlatform, options, vscodeServerDir,
                          cacheFile, toCache,
                          options.dedup ? &digests : nullptr);
  if (err.failed()) {
    failedSource = serverSource(commitHash, targetPlatform, cacheFile);
    return err;
  }
  err = layOut(vscodeServerDir, cacheFile);
  if (err.failed()) return err;
  return linkIdentical(options.dedup.get(), vscodeServerDir, digests);
}

// A server in place gets the modes of a fresh one again, so that a tree
// from a run that ended before it set them still runs; what already has
// them is not touched. The platform is
// checked as the download would have.
Error keepServer(const std::string& commitHash,
                 const std::string& targetPlatform,
                 const std::string& vscodeServerDir) {
  architectureOrExit(targetPlatform);
  writeOut("Keeping VS Code server at commit " + commitHash + " in " +
           joinPath({vscodeServerDir, "server"}) + "\n");
  return makeRunnable(vscodeServerDir, /*inPlace=*/true);
}

// The address of a commit's build on the update service; build is the
// build's name before the architecture word.
std::string updateServiceURL(const std::string& commitHash, const char* build,
                             const std::string& targetPlatform) {
  const char* arch = architectureOrExit(targetPlatform);
  return std::string("https://") + PREBAKE_UPDATE_HOST +
         "/commit:" + commitHash + "/" + build + arch + "/stable";
}

}  // namespace

const char* architectureWord(const std::string& targetPlatform) {
  if (targetPlatform.find("linux/amd64") != std::string::npos) return "x64";
  if (targetPlatform.find("linux/arm64") != std::string::npos) return "arm64";
  return nullptr;
}

std::string getVSCodeServerBinaryURL(const std::string& commitHash,
                                     const std::string& targetPlatform) {
  return updateServiceURL(commitHash, "server-linux-", targetPlatform);
}

std::string getVSCodeCLIURL(const std::string& commitHash,
                            const std::string& targetPlatform) {
  return updateServiceURL(commitHash, "cli-alpine-", targetPlatform);
}

Error downloadBinary(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform) {
  std::string failedSource;
  return downloadBinary(baseDir, commitHash, targetPlatform, ProvisionOptions(),
                        failedSource);
}

Error downloadBinary(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform,
                     const ProvisionOptions& options,
                     std::string& failedSource) {
  Error err = checkCommitHash(commitHash);
  if (err.failed()) {
    failedSource = "checking the commit hash";
    return err;
  }
  const std::string vscodeServerDir = commitServerDir(baseDir, commitHash);
  err = makeDirs(vscodeServerDir, 0755);
  if (err.failed()) return err.wrap("error creating directory");
  // Before any request or cache lookup: a server in place, when the run
  // keeps them.
  bool inPlace = false;
  if (options.keepExisting) {
    err = findServerInPlace(vscodeServerDir, inPlace);
    if (err.failed()) return err;
  }
  // A download reaches the cache only once the whole commit has succeeded;
  // on every failure the staged file is removed.
  StagedFile toCache;
  std::string cacheFile;
  err = inPlace ? keepServer(commitHash, targetPlatform, vscodeServerDir)
                : provisionServer(commitHash, targetPlatform, options,
                                  vscodeServerDir, toCache, cacheFile,
                                  failedSource);
  if (err.failed()) return err;
  // The CLI's archive, too, reaches the cache only with the whole commit.
  StagedFile cliToCache;
  err = prepareClients(baseDir, commitHash, targetPlatform, options.clients,
                       options.cache, options.retry, options.keepExisting,
                       options.progress, cliToCache, failedSource);
  if (err.failed()) return err;
  if (options.progress != nullptr) {
    options.progress->countServer(inPlace ? ServerSource::kKept
                                  : cacheFile.empty()
                                      ? ServerSource::kDownloaded
                                      : ServerSource::kCache);
  }
  err = toCache.commit();
  if (err.failed()) reportNotCached("binary", commitHash, err);
  err = cliToCache.commit();
  if (err.failed()) reportNotCached("VS Code CLI", commitHash, err);
  return Error();
}

}  // namespace prebake
