// The libcurl set-up that every request to the update service shares, the
// archive downloads and the API's small answers alike: https only for the
// first request and every redirect, at most ten redirects followed, proxies
// from the environment (libcurl's own reading of HTTPS_PROXY and NO_PROXY),
// and the certificate store that SSL_CERT_FILE and SSL_CERT_DIR name, when
// set, in place of the system's.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace prebake {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

// Sets the shared options on curl; libcurl writes its error text into
// errorText (CURL_ERROR_SIZE bytes, which must outlive the transfer).
// Returns false when libcurl refused an option.
bool setUpHttps(CURL* curl, char* errorText);

// The cause of a failed transfer: libcurl's error text without its line
// break, or curl_easy_strerror's when there is none.
std::string curlCause(CURLcode code, const char* errorText);

}  // namespace prebake
