#include "provision/provision.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/console.h"
#include "common/path.h"
#include "common/quote.h"
#include "download/cache.h"
#include "download/retry.h"
#include "provision/archive_fetch.h"
#include "provision/clients.h"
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

// Each entry of server/bin/helpers gets mode 0755. Helpers that cannot be
// examined are no failure; a link in their place is not followed.
Error makeHelpersRunnable(const BeneathDir& dir) {
  const std::string helpersRel = "server/bin/helpers";
  struct stat st;
  if (dir.status(helpersRel, st).failed()) return Error();
  std::vector<DirEntry> helpers;
  Error err = dir.listDir(helpersRel, helpers);
  if (err.failed()) return err.wrap("error reading directory");
  for (const DirEntry& helper : helpers) {
    const std::string rel = helpersRel + "/" + helper.name;
    err = dir.setMode(rel, 0755);
    if (err.failed()) {
      return err.wrap("error making " + joinPath({dir.path(), rel}) +
                      " executable");
    }
  }
  return Error();
}

// server/bin/code-server, server/node and each entry of server/bin/helpers
// get mode 0755; a build without helpers is complete after node.
Error makeRunnable(const std::string& vscodeServerDir) {
  BeneathDir dir;
  Error err = BeneathDir::open(vscodeServerDir, Resolve::kKernel, dir);
  if (err.failed()) return err.wrap("error making code-server executable");
  err = dir.setMode("server/bin/code-server", 0755);
  if (err.failed()) return err.wrap("error making code-server executable");
  err = dir.setMode("server/node", 0755);
  if (err.failed()) return err.wrap("error making node executable");
  return makeHelpersRunnable(dir);
}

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
// unpacked. Only with retries is the unpack's work noted, so that a failed
// attempt can be taken back; without them nothing more happens than one
// attempt.
Error obtainBuild(ArchiveFetch& fetch, const std::string& vscodeServerDir,
                  const RetryPolicy& retry, StagedArchive& staged) {
  CreationLog created;
  CreationLog* log = retry.retries > 0 ? &created : nullptr;
  const std::string binaryPath =
      joinPath({vscodeServerDir, "vscode-server.tar.gz"});
  Error err = fetch.obtain(
      [&vscodeServerDir, log](ByteSource& source) {
        return extractTarGZFrom(source, vscodeServerDir, log);
      },
      [&] { return created.undo(vscodeServerDir); },
      [&binaryPath] {
        return removeLeftoverArchive(binaryPath)
            .wrap("error removing the leftover archive");
      });
  if (err.ok()) fetch.stage(staged);
  return err;
}

// The unpacked tree becomes server with its programs executable. For a
// cached build a failure names the cache file, which holds the fault.
Error layOut(const std::string& vscodeServerDir, const std::string& cacheFile) {
  Error err =
      moveIntoPlace(vscodeServerDir, joinPath({vscodeServerDir, "server"}));
  if (err.ok()) err = makeRunnable(vscodeServerDir);
  if (err.failed() && !cacheFile.empty()) {
    return err.wrap("error laying out the build from " + cacheFile);
  }
  return err;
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
  const std::string arch = architectureOrExit(targetPlatform);
  const ArchiveRules rules{options.cache, options.retry, options.verify,
                           options.progress};
  ArchiveFetch fetch(
      kServerTexts,
      {commitHash, getVSCodeServerBinaryURL(commitHash, targetPlatform),
       std::string("server-linux-") + arch, cacheFileName(arch, commitHash),
       joinPath({vscodeServerDir, "vscode-server.tar.gz"})},
      rules);
  // A download reaches the cache only once the whole commit has succeeded;
  // on every failure the staged file is removed.
  StagedArchive toCache;
  err = obtainBuild(fetch, vscodeServerDir, options.retry, toCache);
  if (err.failed()) {
    failedSource = fetch.origin();
    return err;
  }
  err = layOut(vscodeServerDir, fetch.cacheFile());
  if (err.failed()) return err;
  // The CLI's archive, too, reaches the cache only with the whole commit.
  StagedArchive cliToCache;
  err = prepareClients(baseDir, commitHash, targetPlatform, options.clients,
                       rules, cliToCache, failedSource);
  if (err.failed()) return err;
  if (options.progress != nullptr) {
    options.progress->countServer(!fetch.cacheFile().empty());
  }
  toCache.commit();
  cliToCache.commit();
  return Error();
}

}  // namespace prebake
