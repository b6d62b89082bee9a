/*
 * Decides whether a commit server directory already holds a usable server, and reads the switch
 * that asks for it to be kept. The look goes from the directory to the server entry and then to
 * its two programs, stopping at the first failure.
 */
#include "provision/server_in_place.h"

#include <errno.h>
#include <sys/stat.h>

#include <string_view>

#include "common/number_setting.h"
#include "common/path.h"
#include "unpack/beneath.h"

namespace prebake {

namespace {

// The entry rel must be a regular file. A link is not followed: status
// reports it, and a link on the way to rel fails the look.
Error checkProgram(const BeneathDir& dir, const std::string& rel) {
  struct stat st;
  Error err = dir.status(rel, st);
  if (err.failed()) return err;
  if (!S_ISREG(st.st_mode)) {
    return Error::fail(joinPath({dir.path(), rel}) + " is not a regular file");
  }
  return Error();
}

Error lookAtServer(const std::string& vscodeServerDir, bool& found) {
  BeneathDir dir;
  Error err = BeneathDir::open(vscodeServerDir, Resolve::kKernel, dir);
  if (err.failed()) return err;
  // Nothing at server is a success, with found still false from the caller.
  if (dir.isMissing("server")) return Error();
  struct stat st;
  err = dir.status("server", st);
  if (err.failed()) return err;
  const std::string serverPath = joinPath({vscodeServerDir, "server"});
  if (S_ISLNK(st.st_mode)) {
    return Error::fail(serverPath + " is a symbolic link, not a directory");
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::fail(serverPath + " is not a directory");
  }
  // Checked after server itself, so that a link or file there gets its own message. With both
  // programs absent, the error names code-server.
  err = checkProgram(dir, "server/bin/code-server");
  if (err.ok()) err = checkProgram(dir, "server/node");
  if (err.failed()) return err;
  found = true;
  return Error();
}

}  // namespace

Error parseKeepExisting(const char* value, bool& keep) {
  return parseSwitchSetting("VSCODE_PREBAKE_KEEP_EXISTING", value, keep);
}

Error findServerInPlace(const std::string& vscodeServerDir, bool& found) {
  // lookAtServer sets found only after its last check, so every failure leaves it false.
  found = false;
  return lookAtServer(vscodeServerDir, found)
      .wrap("error checking the server in place");
}

}  // namespace prebake
