#include "main/usage.h"

#include <archive.h>
#include <curl/curl.h>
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
       _PROGRESS, a VSCODE_PREBAKE_LIBC other than glibc or musl, or a
       package that cannot be read or a bad item in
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
  // writeAll gives 0 or an error number; the number is dropped here and any failure becomes status
  // 1.
  return writeAll(STDOUT_FILENO, text.data(), text.size()) == 0 ? 0 : 1;
}

// Seven spaces match the width of "Usage: " and line up the three forms.
int printHelp(std::string_view self) {
  std::string text;
  text.append("Usage: ").append(self).append(" <baseDir> <filename>\n");
  text.append("       ").append(self).append(" --resolve <version>...\n");
  text.append("       ").append(self).append(" --help | --version\n");
  text.append(kHelpIntro).append(settingsHelp()).append(kHelpEnd);
  return answer(text);
}

// "curl 7.88.1, OpenSSL 3.0.15, libarchive 3.6.2, ISA-L 2.30.0, zlib 1.2.13,
// c-ares 1.18.1": what this binary runs, so that a user can tell which
// security fixes it holds. Each version is the linked library's own, ISA-L's
// that of its headers; a library curl was built without is left out.
std::string libraryVersions() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("curl ") + curl->version;
  if (curl->ssl_version != nullptr) {
    std::string ssl = curl->ssl_version;
    const size_t slash = ssl.find('/');
    if (slash != std::string::npos) ssl[slash] = ' ';
    text.append(", ").append(ssl);
  }
  text.append(", ").append(archive_version_string());  // "libarchive 3.6.2"
  text.append(", ISA-L " PREBAKE_ISAL_VERSION);
  if (curl->libz_version != nullptr) {
    text.append(", zlib ").append(curl->libz_version);
  }
  if (curl->ares != nullptr) text.append(", c-ares ").append(curl->ares);
  return text + "\n";
}

int printVersion() {
  std::string text = "vscode-prebake " PREBAKE_VERSION "\n";
  // A build for a mirror says so: its downloads go elsewhere.
  constexpr std::string_view host = PREBAKE_UPDATE_HOST;
  if (host != PREBAKE_DEFAULT_UPDATE_HOST) {
    text.append("update host: ").append(host).append("\n");
  }
  text += libraryVersions();
  return answer(text);
}

}  // namespace

// argc counts the program name, so 2 means one argument. "--help x" has three and yields nullopt,
// as does a lone argument that is neither option.
std::optional<int> answerInfoOption(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--help") return printHelp(argv[0]);
  if (arg == "--version") return printVersion();
  return std::nullopt;
}

}  // namespace prebake
