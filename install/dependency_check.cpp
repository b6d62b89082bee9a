#include "install/dependency_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string_view>
#include <vector>

#include "common/blanks.h"
#include "common/fd_io.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "install/child_start.h"
#include "install/extension_manifest.h"
#include "unpack/beneath.h"

namespace prebake {

namespace {

// Far more than the IDs of every extension a server could hold.
constexpr size_t kListLimit = size_t{4} << 20;

// Runs code-server --list-extensions with its output into an anonymous file,
// read once it has ended: nothing it leaves behind can hold the check up.
Error runListExtensions(const std::string& serverDir,
                        const std::string& homeDir, std::string& output) {
  ChildCommand command;
  command.program = joinPath({serverDir, "server", "bin", "code-server"});
  command.argv = {command.program, "--list-extensions"};
  command.env = environmentWithHome(homeDir);
  UniqueFd out(::memfd_create("list-extensions", MFD_CLOEXEC));
  if (!out.valid()) return Error::fail(sysCause("memfd_create", "", errno));
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull.valid())
    return Error::fail(sysCause("open", "/dev/null", errno));
  pid_t pid = -1;
  Error err = startChild(command, out.get(), devNull.get(), pid);
  if (err.failed()) return err.wrap("error starting command");
  err = waitChild(pid);
  if (err.failed()) return err;
  if (::lseek(out.get(), 0, SEEK_SET) != 0)
    return Error::fail(sysCause("lseek", "", errno));
  const int readErr = readAtMost(out.get(), kListLimit, output);
  if (readErr != 0) return Error::fail(sysCause("read", "", readErr));
  if (output.size() > kListLimit)
    return Error::fail("the list is larger than 4 MiB");
  return Error();
}

// The folded publisher.name of one built-in extension's package.json; empty
// when it cannot be read or names none. Read only, so a file that the
// deduplication linked to other names is read as well.
std::string builtinID(const BeneathDir& server, const std::string& rel) {
  UniqueFd dir;
  std::string name;
  if (server.openParentOf(rel, dir, name).failed()) return "";
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return "";
  }
  UniqueFd fd(::openat(dir.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || readAtMost(fd.get(), kManifestLimit, text) != 0 ||
      text.size() > kManifestLimit) {
    return "";
  }
  ExtensionManifest manifest;
  if (parseExtensionManifest(text, manifest).failed()) return "";
  return foldedID(manifest.id());
}

// Adds the server's built-in extensions to ids; a server without an
// extensions folder has none.
Error addBuiltins(const std::string& serverDir, std::set<std::string>& ids) {
  BeneathDir server;
  Error err = BeneathDir::open(serverDir, Resolve::kKernel, server);
  if (err.failed()) return err;
  const std::string folder = "server/extensions";
  if (server.isMissing(folder)) return Error();
  std::vector<DirEntry> entries;
  err = server.listDir(folder, entries);
  if (err.failed()) return err;
  for (const DirEntry& entry : entries) {
    if (!entry.isDirectory) continue;
    const std::string id =
        builtinID(server, joinPath({folder, entry.name, "package.json"}));
    if (!id.empty()) ids.insert(id);
  }
  return Error();
}

// What --list-extensions prints: one ID a line (a version after "@" left
// off), each folded for comparison.
std::set<std::string> listedIDs(const std::string& output) {
  std::set<std::string> ids;
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = trimBlanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = line.substr(0, line.find('@'));
    if (!line.empty()) ids.insert(foldedID(line));
  }
  return ids;
}

// The first declared extension missing from ids, as the failure line.
Error findMissing(const ExtensionList& extensions,
                  const std::set<std::string>& ids) {
  for (const ExtensionManifest& package : extensions.packages()) {
    for (const auto* list : {&package.dependencies, &package.packMembers}) {
      for (const std::string& needed : *list) {
        if (ids.count(foldedID(needed)) != 0) continue;
        return Error::fail(package.id() + " needs " + needed +
                           ", which is not installed; list its package or "
                           "ID in VSCODE_PREBAKE_EXTENSIONS");
      }
    }
  }
  return Error();
}

}  // namespace

Error checkDeclaredExtensions(const std::string& serverDir,
                              const std::string& homeDir,
                              const ExtensionList& extensions) {
  if (!extensions.declaresOthers()) return Error();
  std::string output;
  Error err = runListExtensions(serverDir, homeDir, output);
  std::set<std::string> ids = listedIDs(output);
  if (err.ok()) err = addBuiltins(serverDir, ids);
  if (err.failed()) return err.wrap("error listing extensions");
  return findMissing(extensions, ids);
}

}  // namespace prebake
