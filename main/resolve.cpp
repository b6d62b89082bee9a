#include "main/resolve.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd_io.h"
#include "download/retry.h"
#include "download/update_api.h"
#include "main/resolve_items.h"
#include "main/settings.h"
#include "main/standard_streams.h"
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

// The service as the mode asks it: the build, the run's retry rules, the
// base address, and the release list once it has been asked for.
struct Service {
  std::string build;
  RetryPolicy retry;
  std::string base;
  bool listAsked = false;
  Error listError;
  std::vector<ListedRelease> releases;
};

using Fetch = ApiAnswer (*)(const std::string& url, const ApiLimits& limits);

// One request, tried again under the run's retry rules; the retry lines,
// which name it `what`, go to standard error with the mode's other lines.
ApiAnswer askService(const Service& service, const std::string& url,
                     const std::string& what, Fetch fetch) {
  const ApiLimits limits = ApiLimits::withStall(service.retry.stallSeconds);
  ApiAnswer answer;
  (void)runAttempts(
      service.retry, what,
      [&](DownloadFailure& failure) {
        answer = fetch(url, limits);
        if (answer.error.failed()) {
          failure.kind = failureKindOf(answer);
          failure.status = answer.status;
        }
        return answer.error;
      },
      [](const DownloadFailure&) { return Error(); }, printError);
  return answer;
}

// Asks the service about one version, or latest; a failure is the line to
// print.
Error resolveOne(std::string_view version, const Service& service,
                 std::string& row) {
  const std::string path =
      (version == kLatest ? std::string("latest")
                          : "versions/" + std::string(version)) +
      "/" + service.build + "/stable";
  const ApiAnswer answer = askService(
      service, updateApiURL(service.base, path),
      std::string(version) + " of " + service.build, fetchJSONObject);
  Error err = answer.error;
  if (answer.status == 404) {
    err = Error::fail("the update service has no server build of it for " +
                      service.build);
  } else if (err.ok()) {
    err = rowFromAnswer(version, answer.value, row);
  }
  return err.wrap("error resolving " + std::string(version));
}

// The release list, asked for the first time an argument needs it; every
// later call gives the same releases, or the same failure.
Error loadReleaseList(Service& service) {
  if (service.listAsked) return service.listError;
  service.listAsked = true;
  const ApiAnswer answer = askService(service, releaseListURL(service.base),
                                      "the release list", fetchJSON);
  service.listError = answer.error.failed()
                          ? answer.error.wrap("error fetching the release list")
                          : readReleaseList(answer.value, service.releases);
  return service.listError;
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

// The arguments as items; nullopt after printing why one is none.
std::optional<std::vector<ResolveItem>> readItems(int argc, char** argv) {
  std::vector<ResolveItem> items;
  for (int i = 2; i < argc; ++i) {
    std::optional<ResolveItem> item = parseResolveItem(argv[i]);
    if (!item) {
      printError(
          "--resolve expects versions such as 1.96.0, 1.96, latest or "
          "recent:3, not " +
          std::string(argv[i]));
      return std::nullopt;
    }
    items.push_back(std::move(*item));
  }
  return items;
}

// Writes one row; 0 or the errno. Standard output that was closed at start
// is /dev/null now, where the row would be lost.
int writeRow(const std::string& row) {
  if (standardOutputWasClosed()) return EBADF;
  return writeAll(STDOUT_FILENO, row.data(), row.size());
}

// Prints the rows of one item, and a line for each failure: 0, kFailed
// when a version or the list failed, or kBadInput when a row could not be
// written.
int resolveItem(const ResolveItem& item, Service& service) {
  std::vector<std::string> versions;
  int status = 0;
  if (!item.needsList()) {
    versions.push_back(item.text);
  } else {
    Error err = loadReleaseList(service);
    if (err.ok()) err = pickVersions(item, service.releases, versions);
    if (err.failed()) {
      printError(err.wrap("error resolving " + item.text).message());
      status = kFailed;
    }
  }
  for (const std::string& version : versions) {
    std::string row;
    const Error err = resolveOne(version, service, row);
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

int resolveAll(int argc, char** argv) {
  const std::optional<std::vector<ResolveItem>> items = readItems(argc, argv);
  if (!items) return kBadInput;
  RunSettings settings;
  if (!readResolveSettings(settings)) return kBadInput;
  const std::optional<std::string> build = buildName(settings.provision.libc);
  if (!build) return kBadInput;
  Service service;
  service.build = *build;
  service.retry = settings.provision.retry;
  service.base = settings.provision.updateBase;
  int status = 0;
  for (const ResolveItem& item : *items) {
    const int itemStatus = resolveItem(item, service);
    if (itemStatus == kBadInput) return kBadInput;
    if (itemStatus != 0) status = itemStatus;
  }
  return status;
}

}  // namespace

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
