#include "provision/provision.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/path.h"
#include "common/quote.h"
#include "download/cache.h"
#include "download/published_digest.h"
#include "download/retry.h"
#include "provision/archive_fetch.h"
#include "provision/clients.h"
#include "provision/leftovers.h"
#include "provision/server_in_place.h"
#include "unpack/beneath.h"
#include "unpack/byte_source.h"
#include "unpack/creation_log.h"
#include "unpack/extract.h"
#include "unpack/file_ops.h"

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

// The programs of a laid-out server, by path below server: code-server,
// node and each entry of the helpers directory.
constexpr std::string_view kCodeServer = "bin/code-server";
constexpr std::string_view kNode = "node";
constexpr std::string_view kHelpers = "bin/helpers";

std::string inServer(std::string_view rel) {
  return "server/" + std::string(rel);
}

// Each entry of server/bin/helpers gets mode 0755. Helpers that cannot be
// examined are no failure; a link in their place is not followed.
Error makeHelpersRunnable(const BeneathDir& dir, bool inPlace) {
  const std::string helpersRel = inServer(kHelpers);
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
  err = makeExecutable(dir, inServer(kCodeServer), inPlace);
  if (err.failed()) return err.wrap("error making code-server executable");
  err = makeExecutable(dir, inServer(kNode), inPlace);
  if (err.failed()) return err.wrap("error making node executable");
  return makeHelpersRunnable(dir, inPlace);
}

}  // namespace

mode_t laidOutMode(const std::string& rel, mode_t mode) {
  const size_t top = rel.find('/');
  const std::string_view below = top == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(rel).substr(top + 1);
  const bool helper =
      below.starts_with(kHelpers) && below.size() > kHelpers.size() + 1 &&
      below[kHelpers.size()] == '/' &&
      below.find('/', kHelpers.size() + 1) == std::string_view::npos;
  if (below == kCodeServer || below == kNode || helper) return 0755;
  return mode & ~creationMask();
}

namespace {

const char* architectureOrExit(const std::string& targetPlatform) {
  const char* arch = architectureWord(targetPlatform);
  if (arch == nullptr) fatal(1, {"Unsupported platform:", targetPlatform});
  return arch;
}

const ArchiveTexts kServerTexts{"VS Code server binary",
                                "binary",
                                "error extracting tarball",
                                "error removing the failed download",
                                "error verifying binary",
                                DownloadWords(),
                                true};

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

// Where the build comes from: the cache file when there is one (the fetch's
// cacheFile() then names it), else a download, staged for the cache once it
// unpacked. Only with retries or a digest check is the unpack's work noted,
// so that a failed attempt or a refused archive can be taken back; without
// them nothing more happens than one attempt. With digests, the unpack
// notes its files' digests there.
Error obtainBuild(ArchiveFetch& fetch, const std::string& vscodeServerDir,
                  const ProvisionOptions& options, StagedArchive& staged,
                  ServerDigests* digests) {
  CreationLog created;
  const bool noted = options.retry.retries > 0 || options.verify.enabled();
  CreationLog* log = noted ? &created : nullptr;
  const std::string& binaryPath = fetch.archivePath();
  Error err = fetch.obtain(
      [&vscodeServerDir, log, digests](ByteSource& source) {
        // A failed attempt's files are gone; so are their digests.
        if (digests != nullptr) digests->clear();
        return extractTarGZFrom(source, vscodeServerDir, log, digests);
      },
      [&] { return created.undo(vscodeServerDir); },
      [&binaryPath] {
        return removeLeftoverArchive(binaryPath)
            .wrap("error removing the leftover archive");
      });
  if (err.ok()) fetch.stage(staged);
  return err;
}

// A checked archive is unpacked from a clean start: what an earlier attempt
// left beside server (a partial archive, a tree from an archive that was
// refused or never laid out) goes first, so that the tree laid out holds
// the archive's members and nothing else. Unchecked, a leftover tree is
// merged into as before.
Error clearForCheckedUnpack(const std::string& vscodeServerDir,
                            const std::string& commitHash,
                            const Verification& verify) {
  if (!verify.enabled()) return Error();
  BeneathDir dir;
  Error err = BeneathDir::open(vscodeServerDir, Resolve::kKernel, dir);
  if (err.failed()) return err.wrap("error reading directory");
  return removeLeftovers(dir, "server", commitHash);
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
  dedup->sharedFiles().movedTop(vscodeServerDir, "server");
  digests.renameTop("server");
  return dedup->linkServer(vscodeServerDir, digests);
}

// The build, from the cache or a download, unpacked and laid out as
// server, its files linked to identical ones of earlier servers when the
// run asks; a download is staged in toCache.
Error provisionServer(ArchiveFetch& fetch, const std::string& vscodeServerDir,
                      const ProvisionOptions& options, StagedArchive& toCache,
                      std::string& failedSource) {
  ServerDigests digests(options.dedup.get());
  Error err = obtainBuild(fetch, vscodeServerDir, options, toCache,
                          options.dedup ? &digests : nullptr);
  if (err.failed()) {
    failedSource = fetch.origin();
    return err;
  }
  err = layOut(vscodeServerDir, fetch.cacheFile());
  if (err.failed()) return err;
  return linkIdentical(options.dedup.get(), vscodeServerDir, digests);
}

// A server in place gets the modes of a fresh one again, so that a tree
// from a run that ended before it set them still runs; what already has
// them is not touched. What an earlier failed run left beside it (a second
// unpacked tree, a partial archive) would stay in the image for nothing,
// so it goes.
Error keepServer(const std::string& commitHash,
                 const std::string& vscodeServerDir) {
  writeOut("Keeping VS Code server at commit " + commitHash + " in " +
           joinPath({vscodeServerDir, "server"}) + "\n");
  BeneathDir dir;
  Error err = BeneathDir::open(vscodeServerDir, Resolve::kKernel, dir);
  if (err.failed()) return err.wrap("error reading directory");
  err = removeLeftovers(dir, "server", commitHash);
  if (err.failed()) return err;
  return makeRunnable(vscodeServerDir, /*inPlace=*/true);
}

// Whether a server is in place to be kept, when the run keeps them. A run
// that does not keep them will fail over one, and the hint says what to do.
Error lookForServer(const std::string& vscodeServerDir, bool keepExisting,
                    bool& inPlace, CommitFailure& failure) {
  inPlace = false;
  if (keepExisting) return findServerInPlace(vscodeServerDir, inPlace);
  bool found = false;
  // What is no server here fails later, as it always has.
  if (findServerInPlace(vscodeServerDir, found).ok() && found) {
    failure.hint = "A VS Code server is already in place at " +
                   joinPath({vscodeServerDir, "server"}) +
                   "; VSCODE_PREBAKE_KEEP_EXISTING=1 keeps it";
  }
  return Error();
}

// The address of a commit's build (server-linux-x64, say) on the update
// service.
std::string updateServiceURL(const std::string& commitHash,
                             const std::string& build,
                             const std::string& updateBase) {
  return updateBase + "/commit:" + commitHash + "/" + build + "/stable";
}

}  // namespace

const char* architectureWord(const std::string& targetPlatform) {
  if (targetPlatform.find("linux/amd64") != std::string::npos) return "x64";
  if (targetPlatform.find("linux/arm64") != std::string::npos) return "arm64";
  return nullptr;
}

std::string getVSCodeServerBinaryURL(const std::string& commitHash,
                                     const std::string& targetPlatform,
                                     const std::string& updateBase,
                                     ServerLibc libc) {
  const char* arch = architectureOrExit(targetPlatform);
  return updateServiceURL(commitHash, serverBuildName(arch, libc), updateBase);
}

std::string getVSCodeCLIURL(const std::string& commitHash,
                            const std::string& targetPlatform,
                            const std::string& updateBase) {
  const char* arch = architectureOrExit(targetPlatform);
  return updateServiceURL(commitHash, std::string("cli-alpine-") + arch,
                          updateBase);
}

Error downloadBinary(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform) {
  CommitFailure failure;
  return downloadBinary(baseDir, commitHash, targetPlatform, ProvisionOptions(),
                        failure);
}

Error downloadBinary(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform,
                     const ProvisionOptions& options, CommitFailure& failure) {
  Error err = checkCommitHash(commitHash);
  if (err.failed()) {
    failure.source = "checking the commit hash";
    return err;
  }
  const std::string vscodeServerDir = commitServerDir(baseDir, commitHash);
  err = makeDirs(vscodeServerDir, 0755);
  if (err.failed()) return err.wrap("error creating directory");
  // Before any request or cache lookup: a server in place, when the run
  // keeps them.
  bool inPlace = false;
  err = lookForServer(vscodeServerDir, options.keepExisting, inPlace, failure);
  if (err.failed()) return err;
  // A kept server, too, ends the run on a platform without builds, as its
  // download would have.
  const std::string build =
      serverBuildName(architectureOrExit(targetPlatform), options.libc);
  const ArchiveRules rules{options.updateBase, options.cache, options.retry,
                           options.verify, options.progress};
  ArchiveFetch fetch(
      kServerTexts,
      {commitHash,
       getVSCodeServerBinaryURL(commitHash, targetPlatform, options.updateBase,
                                options.libc),
       metadataURL(options.updateBase, commitHash, build),
       cacheFileName(build, commitHash),
       joinPath({vscodeServerDir, "vscode-server.tar.gz"})},
      rules);
  // A download reaches the cache only once the whole commit has succeeded;
  // on every failure the staged file is removed.
  StagedArchive toCache;
  if (!inPlace) {
    err = clearForCheckedUnpack(vscodeServerDir, commitHash, options.verify);
    if (err.failed()) return err;
  }
  err = inPlace ? keepServer(commitHash, vscodeServerDir)
                : provisionServer(fetch, vscodeServerDir, options, toCache,
                                  failure.source);
  if (err.failed()) return err;
  // The CLI's archive, too, reaches the cache only with the whole commit.
  StagedArchive cliToCache;
  err = prepareClients(baseDir, commitHash, targetPlatform, options.clients,
                       rules, options.keepExisting, cliToCache, failure.source);
  if (err.failed()) return err;
  if (options.progress != nullptr) {
    options.progress->countServer(commitHash, inPlace ? ServerSource::kKept
                                              : fetch.cacheFile().empty()
                                                  ? ServerSource::kDownloaded
                                                  : ServerSource::kCache);
  }
  toCache.commit();
  cliToCache.commit();
  return Error();
}

}  // namespace prebake
