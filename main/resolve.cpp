#include "main/resolve.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/error.h"
#include "common/fd_io.h"
#include "download/retry.h"
#include "download/update_api.h"
#include "main/standard_streams.h"
#include "main/settings.h"
#include "provision/provision.h"

namespace prebake {

namespace {

constexpr int kBadInput = 1;
constexpr int kFailed = 255;
constexpr std::string_view kLatest = "latest";

// The mode's lines other than the rows; nowhere is left to report a broken
// standard error.
void printError(const std::string& line) {
  const std::string text = line + "\n";
  (void)writeAll(STDERR_FILENO, text.data(), text.size());
}

bool isCommitHash(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The string member name of object, or "" when it is missing or no string.
std::string stringMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The row for one argument from the service's answer: its version is the
// commit, its name the version number. Both end up in the release list, so
// an answer that is not of that form is refused rather than written.
Error rowFromAnswer(std::string_view asked, const nlohmann::json& object,
                    std::string& row) {
  const std::string commit = stringMember(object, "version");
  if (!isCommitHash(commit)) {
    return Error::fail(
        "the answer's \"version\" is not a 40-digit commit hash");
  }
  const std::string name = stringMember(object, "name");
  if (!isVersionNumber(name)) {
    return Error::fail("the answer's \"name\" is not a version number");
  }
  if (asked != kLatest && name != asked) {
    return Error::fail("the answer is for version " + name);
  }
  row = name + "," + commit + "\n";
  return Error();
}

// One request for an argument, tried again under the run's retry rules;
// the retry lines go to standard error with the mode's other lines.
ApiAnswer askService(std::string_view arg, const std::string& build,
                     const RetryPolicy& retry, const std::string& updateBase) {
  const std::string path = (arg == kLatest ? std::string("latest")
                                           : "versions/" + std::string(arg)) +
                           "/" + build + "/stable";
  const ApiLimits limits = ApiLimits::withStall(retry.stallSeconds);
  ApiAnswer answer;
  (void)runAttempts(
      retry, std::string(arg) + " of " + build,
      [&](DownloadFailure& failure) {
        answer = fetchJSONObject(updateApiURL(updateBase, path), limits);
        if (answer.error.failed()) {
          failure.kind = failureKindOf(answer);
          failure.status = answer.status;
        }
        return answer.error;
      },
      [](const DownloadFailure&) { return Error(); }, printError);
  return answer;
}

// Asks the service about one argument; a failure is the line to print.
Error resolveOne(std::string_view arg, const std::string& build,
                 const RetryPolicy& retry, const std::string& updateBase,
                 std::string& row) {
  const ApiAnswer answer = askService(arg, build, retry, updateBase);
  Error err = answer.error;
  if (answer.status == 404) {
    err = Error::fail("the update service has no server build of it for " +
                      build);
  } else if (err.ok()) {
    err = rowFromAnswer(arg, answer.object, row);
  }
  return err.wrap("error resolving " + std::string(arg));
}

// The build asked about: the target's architecture (x64 when none is set)
// and the C library; nullopt after printing why for an unsupported platform.
std::optional<std::string> buildName(ServerLibc libc) {
  const char* platform = ::getenv("TARGETPLATFORM");
  if (platform == nullptr || *platform == '\0') {
    return serverBuildName("x64", libc);
  }
  const char* arch = architectureWord(platform);
  if (arch == nullptr) {
    printError(std::string("Unsupported platform: ") + platform);
    return std::nullopt;
  }
  return serverBuildName(arch, libc);
}

// The settings the mode takes, after the names are checked as a run checks
// them; false after printing why the mode cannot go on.
bool readResolveSettings(RunSettings& settings) {
  Error err = checkSettingNames(environ);
  for (const char* name :
       {"VSCODE_PREBAKE_UPDATE_URL", "VSCODE_PREBAKE_RETRIES",
        "VSCODE_PREBAKE_STALL_SECONDS", "VSCODE_PREBAKE_LIBC"}) {
    if (err.ok()) err = readSetting(name, settings);
  }
  if (err.failed()) printError(err.message());
  return err.ok();
}

// Every argument must be a version number or "latest"; false after
// printing why one is not.
bool checkArguments(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != kLatest && !isVersionNumber(arg)) {
      printError(
          "--resolve expects version numbers such as 1.96.0 or "
          "latest, not " +
          std::string(arg));
      return false;
    }
  }
  return true;
}

// Writes one row; 0 or the errno. Standard output that was closed at start
// is /dev/null now, where the row would be lost.
int writeRow(const std::string& row) {
  if (standardOutputWasClosed()) return EBADF;
  return writeAll(STDOUT_FILENO, row.data(), row.size());
}

int resolveAll(int argc, char** argv) {
  if (!checkArguments(argc, argv)) return kBadInput;
  RunSettings settings;
  if (!readResolveSettings(settings)) return kBadInput;
  const std::optional<std::string> build = buildName(settings.provision.libc);
  if (!build) return kBadInput;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    std::string row;
    Error err = resolveOne(argv[i], *build, settings.provision.retry,
                           settings.provision.updateBase, row);
    if (err.failed()) {
      printError(err.message());
      status = kFailed;
      continue;
    }
    const int werr = writeRow(row);
    if (werr != 0) {
      printError("error writing the rows: " +
                 sysCause("write", "standard output", werr));
      return kBadInput;
    }
  }
  return status;
}

}  // namespace

bool isVersionNumber(std::string_view text) {
  int parts = 1;
  bool digits = false;  // The current part has a digit.
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && digits) {
      ++parts;
      digits = false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits;
}

std::optional<int> runResolveMode(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--resolve") {
    return std::nullopt;
  }
  if (argc == 2) {
    printError(std::string("Usage: ") + argv[0] + " --resolve <version>...");
    return kBadInput;
  }
  return resolveAll(argc, argv);
}

}  // namespace prebake
