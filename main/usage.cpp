#include "main/usage.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "common/fd_io.h"
#include "main/settings.h"

namespace prebake {

namespace {

// The help text after the usage lines, around the settings' own lines; the
// program name is put in front.
constexpr std::string_view kHelpIntro = R"(
Downloads the VS Code server build of every commit in the release list into
<baseDir>/.vscode-server/cli/servers/Stable-<commit>/server, seven at a time,
then has each server's code-server install the extension package
/var/init_data/quorvelin-vs-code.vsix, one after another in list order.

Arguments:
  <baseDir>    an existing directory, normally the home directory to prepare
  <filename>   the release list: CSV rows of <tag>,<commit hash>, no header

--resolve <version>...
  asks the update service for the commit of each version for
  TARGETPLATFORM's architecture (x64 when unset) and prints its row,
  <version>,<commit>, on standard output, the mode's other lines on
  standard error: "--resolve 1.96.0 latest > releases.csv" writes a
  release list. A version is 1.96.0, latest, 1.96 (its newest patch) or
  recent:N, N from 1 to 20 (the newest patch of each of the N newest minor
  versions, oldest first), the last two from the service's release list;
  status 0, 255 when a version could not be resolved, 1 for an argument
  that is none of these

Environment:
  TARGETPLATFORM        required: linux/amd64 or linux/arm64
)";

constexpr std::string_view kHelpEnd =
    R"(  HTTPS_PROXY, NO_PROXY, SSL_CERT_FILE and SSL_CERT_DIR are honoured.
  Any other VSCODE_PREBAKE_* variable is reported and ignored.

Exit status:
  0    every server is in place with the extension installed
  1    unusable inputs: environment, arguments, base directory, release
       list, an unsupported platform, "Cache directory <dir> is not
       usable", an unknown client in VSCODE_PREBAKE_CLIENTS, a value
       other than 1 or 0 in VSCODE_PREBAKE_KEEP_EXISTING or _DEDUP, a
       value out of range in VSCODE_PREBAKE_RETRIES, _STALL_SECONDS or
       _PROGRESS, or a package that cannot be read or a bad item in
       VSCODE_PREBAKE_EXTENSIONS; also --help or --version that could not
       be written
  255  a download or an installation failed ("Failed at commit <c>: ..."
       names it, right before the error line), or "Error starting
       downloads" (a process limit refused a thread)

Full reference: man vscode-prebake
)";

// 0 when the whole text was written, else 1: an answer that could not be
// written is a failure, as coreutils have it.
int answer(const std::string& text) {
  return writeAll(STDOUT_FILENO, text.data(), text.size()) == 0 ? 0 : 1;
}

int printHelp(std::string_view self) {
  std::string text;
  text.append("Usage: ").append(self).append(" <baseDir> <filename>\n");
  text.append("       ").append(self).append(" --resolve <version>...\n");
  text.append("       ").append(self).append(" --help | --version\n");
  text.append(kHelpIntro).append(settingsHelp()).append(kHelpEnd);
  return answer(text);
}

int printVersion() {
  std::string text = "vscode-prebake " PREBAKE_VERSION "\n";
  // A build for a mirror says so: its downloads go elsewhere.
  constexpr std::string_view host = PREBAKE_UPDATE_HOST;
  if (host != PREBAKE_DEFAULT_UPDATE_HOST) {
    text.append("update host: ").append(host).append("\n");
  }
  return answer(text);
}

}  // namespace

std::optional<int> answerInfoOption(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--help") return printHelp(argv[0]);
  if (arg == "--version") return printVersion();
  return std::nullopt;
}

}  // namespace prebake
