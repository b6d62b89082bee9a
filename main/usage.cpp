#include "main/usage.h"

#include <string>
#include <string_view>

#include "common/console.h"

namespace prebake {

namespace {

// The help text after the usage lines; the program name is put in front.
constexpr std::string_view kHelpBody = R"(
Downloads the VS Code server build of every commit in the release list into
<baseDir>/.vscode-server/cli/servers/Stable-<commit>/server, seven at a time,
then has each server's code-server install the extension package
/var/init_data/quorvelin-vs-code.vsix, one after another in list order.

Arguments:
  <baseDir>    an existing directory, normally the home directory to prepare
  <filename>   the release list: CSV rows of <tag>,<commit hash>, no header

Environment:
  TARGETPLATFORM        required: linux/amd64 or linux/arm64
  VSCODE_PREBAKE_CACHE  a directory that keeps downloaded server archives
                        between runs; unset or empty: no cache
  VSCODE_PREBAKE_RETRIES
                        0 to 10: how many more times a download that failed
                        in a way that can pass (no response, 429 or 5xx, a
                        body cut short) is tried; unset or empty: none
  VSCODE_PREBAKE_STALL_SECONDS
                        1 to 3600: a transfer that receives nothing for that
                        long fails; unset or empty: no limit
  HTTPS_PROXY, NO_PROXY, SSL_CERT_FILE and SSL_CERT_DIR are honoured.

Exit status:
  0    every server is in place with the extension installed
  1    unusable inputs: environment, arguments, base directory, release
       list, or an unsupported platform
  255  a download or an installation failed

Full reference: man vscode-prebake
)";

void printHelp(std::string_view self) {
  std::string text;
  text.append("Usage: ").append(self).append(" <baseDir> <filename>\n");
  text.append("       ").append(self).append(" --help | --version\n");
  text.append(kHelpBody);
  writeOut(text);
}

void printVersion() {
  std::string text = "vscode-prebake " PREBAKE_VERSION "\n";
  // A build for a mirror says so: its downloads go elsewhere.
  constexpr std::string_view host = PREBAKE_UPDATE_HOST;
  if (host != PREBAKE_DEFAULT_UPDATE_HOST) {
    text.append("update host: ").append(host).append("\n");
  }
  writeOut(text);
}

}  // namespace

std::optional<int> answerInfoOption(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--help") {
    printHelp(argv[0]);
    return 0;
  }
  if (arg == "--version") {
    printVersion();
    return 0;
  }
  return std::nullopt;
}

}  // namespace prebake
