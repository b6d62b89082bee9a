#include "download/https_setup.h"

#include <stdlib.h>

namespace prebake {

namespace {

constexpr long kMaxRedirects = 10;

// The certificate store follows OpenSSL's convention: SSL_CERT_FILE and
// SSL_CERT_DIR, when set, stand in for the system's bundle and directory.
void setTrustStore(CURL* curl) {
  const char* file = ::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  const char* dir = ::getenv("SSL_CERT_DIR");
  if (dir != nullptr && *dir != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  }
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
  std::string text = errorText;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text.empty() ? curl_easy_strerror(code) : text;
}

}  // namespace prebake
