// The libcurl set-up that every request to the update service shares, the
// archive downloads and the API's small answers alike: https only for the
// first request and every redirect, at most ten redirects followed, proxies
// from the environment (libcurl's own reading of HTTPS_PROXY and NO_PROXY),
// and the certificate store that SSL_CERT_FILE and SSL_CERT_DIR name, when
// set, in place of the system's. The system's is searched for where the
// distributions keep it, so that one build (a static one above all) finds
// it on Debian, Alpine, RHEL and openSUSE bases alike.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace prebake {

// The PEM bundles of the certificate authorities, in the order looked for:
// Debian, Ubuntu and Alpine; RHEL and Fedora (two); openSUSE; others.
std::span<const std::string_view> caBundlePaths();

// The hashed directory (openssl rehash) used beside a bundle.
constexpr std::string_view kCADirPath = "/etc/ssl/certs";

// Where the certificate authorities are; an empty member is not used.
struct TrustStore {
  std::string file;
  std::string dir;
  bool empty() const { return file.empty() && dir.empty(); }
};

// The store for the values of SSL_CERT_FILE and SSL_CERT_DIR (null or empty
// when unset): each set one as given; else the first bundle of
// caBundlePaths() that is a file, and kCADirPath when it holds hashed
// certificates, each below root ("" for the machine's own).
TrustStore findTrustStore(const char* certFile, const char* certDir,
                          const std::string& root);

// "No certificate authorities found (looked in <paths>): install
// ca-certificates in the image or set SSL_CERT_FILE".
std::string noTrustStoreCause();

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

// Sets the shared options on curl; libcurl writes its error text into
// errorText (CURL_ERROR_SIZE bytes, which must outlive the transfer).
// Returns false when libcurl refused an option.
bool setUpHttps(CURL* curl, char* errorText);

// The cause of a failed transfer: libcurl's error text without its line
// break, or curl_easy_strerror's when there is none; noTrustStoreCause() for
// the bundle that could not be read when the run found no store.
std::string curlCause(CURLcode code, const char* errorText);

}  // namespace prebake
