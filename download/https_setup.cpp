#include "download/https_setup.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace prebake {

namespace {

constexpr long kMaxRedirects = 10;

constexpr std::string_view kCABundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// openssl rehash's names: eight hex digits, a dot and a number.
bool isHashName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  return name.substr(0, dot).find_first_not_of("0123456789abcdef") ==
             std::string_view::npos &&
         name.substr(dot + 1).find_first_not_of("0123456789") ==
             std::string_view::npos;
}

bool holdsHashedCertificates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    found = isHashName(entry->d_name);
  }
  ::closedir(d);
  return found;
}

// The store of this run, found once: the environment does not change.
const TrustStore& runTrustStore() {
  static const TrustStore store = findTrustStore(
      ::getenv("SSL_CERT_FILE"), ::getenv("SSL_CERT_DIR"), "");
  return store;
}

// Each half of the store replaces libcurl's built-in one, which names
// Debian's places. With no store at all, the bundle is the first usual place,
// so that the transfer fails as with a bundle that cannot be read, and the
// failure is told as noTrustStoreCause.
void setTrustStore(CURL* curl) {
  const TrustStore& store = runTrustStore();
  const std::string file =
      store.empty() ? std::string(kCABundles[0]) : store.file;
  curl_easy_setopt(curl, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH,
                   store.dir.empty() ? nullptr : store.dir.c_str());
}

// The first request and every redirect may use https alone. libcurl 7.85
// brought the options as protocol names and deprecated the bitmasks; older
// releases (Debian 11 has 7.74) know only the bitmasks.
template <typename Set>
void setHttpsOnly(Set& set) {
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
}

}  // namespace

std::span<const std::string_view> caBundlePaths() { return kCABundles; }

TrustStore findTrustStore(const char* certFile, const char* certDir,
                          const std::string& root) {
  TrustStore store;
  if (isSet(certFile)) {
    store.file = certFile;
  } else {
    for (const std::string_view path : kCABundles) {
      if (!isFile(root + std::string(path))) continue;
      store.file = root + std::string(path);
      break;
    }
  }
  if (isSet(certDir)) {
    store.dir = certDir;
  } else if (holdsHashedCertificates(root + std::string(kCADirPath))) {
    store.dir = root + std::string(kCADirPath);
  }
  return store;
}

std::string noTrustStoreCause() {
  std::string paths;
  for (const std::string_view path : kCABundles) {
    paths.append(path).append(", ");
  }
  paths.append(kCADirPath);
  return "No certificate authorities found (looked in " + paths +
         "): install ca-certificates in the image or set SSL_CERT_FILE";
}

bool setUpHttps(CURL* curl, char* errorText) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  setHttpsOnly(set);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // A proxy's answer to CONNECT is not a response of the service.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (ok) setTrustStore(curl);
  return ok;
}

std::string curlCause(CURLcode code, const char* errorText) {
  if (code == CURLE_SSL_CACERT_BADFILE && runTrustStore().empty()) {
    return noTrustStoreCause();
  }
  std::string text = errorText;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text.empty() ? curl_easy_strerror(code) : text;
}

}  // namespace prebake
