#include "provision/provision.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/console.h"
#include "common/path.h"
#include "common/quote.h"
#include "common/unique_fd.h"
#include "provision/background_extract.h"
#include "provision/file_ops.h"
#include "provision/growing_file.h"
#include "provision/http_download.h"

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

Error makeExecutable(const std::string& path) {
  if (::chmod(path.c_str(), 0755) == 0) return Error();
  return Error::fail(sysCause("chmod", path, errno));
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

// server/bin/code-server, server/node and each entry of server/bin/helpers
// get mode 0755; a build without helpers is complete after node.
Error makeRunnable(const std::string& vscodeServerDir) {
  const std::string codeServerPath =
      joinPath({vscodeServerDir, "server", "bin", "code-server"});
  const std::string nodePath = joinPath({vscodeServerDir, "server", "node"});
  const std::string helpersDir =
      joinPath({vscodeServerDir, "server", "bin", "helpers"});
  Error err = makeExecutable(codeServerPath);
  if (err.failed()) return err.wrap("error making code-server executable");
  err = makeExecutable(nodePath);
  if (err.failed()) return err.wrap("error making node executable");
  struct stat st;
  if (::stat(helpersDir.c_str(), &st) != 0) return Error();
  std::vector<DirEntry> helpers;
  err = listDir(helpersDir, helpers);
  if (err.failed()) return err.wrap("error reading directory");
  for (const DirEntry& helper : helpers) {
    const std::string path = joinPath({helpersDir, helper.name});
    err = makeExecutable(path);
    if (err.failed()) return err.wrap("error making " + path + " executable");
  }
  return Error();
}

// Downloads the archive into binaryPath and unpacks it into vscodeServerDir
// from that file while the download is still writing it. A failed download
// is reported even when the unpack has failed too (the unpack stops at its
// next read); an unpack's failure only once the archive is saved whole.
Error downloadAndUnpack(const std::string& commitHash, const std::string& link,
                        const std::string& binaryPath,
                        const std::string& vscodeServerDir) {
  writeOut("Downloading VS Code server binary at commit " + commitHash +
           " from " + link + "\n");
  GrowingFile archive;
  BackgroundExtraction unpack(binaryPath, vscodeServerDir, archive);
  UniqueFd file;
  Error err = downloadToFile(link, binaryPath, file, &archive);
  if (err.failed()) return err;
  writeOut("Downloaded and saved binary to " + binaryPath + "\n");
  file.reset();
  return unpack.wait().wrap("error extracting tarball");
}

}  // namespace

std::string getVSCodeServerBinaryURL(const std::string& commitHash,
                                     const std::string& targetPlatform) {
  const char* arch = nullptr;
  if (targetPlatform.find("linux/amd64") != std::string::npos) {
    arch = "x64";
  } else if (targetPlatform.find("linux/arm64") != std::string::npos) {
    arch = "arm64";
  } else {
    fatal(1, {"Unsupported platform:", targetPlatform});
  }
  return std::string("https://") + PREBAKE_UPDATE_HOST +
         "/commit:" + commitHash + "/server-linux-" + arch + "/stable";
}

Error downloadBinary(const std::string& baseDir, const std::string& commitHash,
                     const std::string& targetPlatform) {
  Error err = checkCommitHash(commitHash);
  if (err.failed()) return err;
  const std::string vscodeServerDir = commitServerDir(baseDir, commitHash);
  err = makeDirs(vscodeServerDir, 0755);
  if (err.failed()) return err.wrap("error creating directory");
  const std::string link = getVSCodeServerBinaryURL(commitHash, targetPlatform);
  const std::string binaryPath =
      joinPath({vscodeServerDir, "vscode-server.tar.gz"});
  err = downloadAndUnpack(commitHash, link, binaryPath, vscodeServerDir);
  if (err.failed()) return err;
  (void)::unlink(binaryPath.c_str());
  err = moveIntoPlace(vscodeServerDir, joinPath({vscodeServerDir, "server"}));
  if (err.failed()) return err;
  return makeRunnable(vscodeServerDir);
}

}  // namespace prebake
