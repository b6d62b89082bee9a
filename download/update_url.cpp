#include "download/update_url.h"

#include <string_view>

#include "common/quote.h"

namespace prebake {

namespace {

constexpr std::string_view kScheme = "https://";

bool isHostChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// A host name, or an IPv6 address in brackets.
bool isHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return host.find_first_not_of("0123456789abcdefABCDEF:.") ==
           std::string_view::npos;
  }
  if (host.empty()) return false;
  for (const char c : host) {
    if (!isHostChar(c)) return false;
  }
  return true;
}

bool isPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  long number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 65535;
}

// host[:port], the port after the last ':' outside an IPv6 address.
bool isAuthority(std::string_view authority) {
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  if (colon == std::string_view::npos ||
      (bracket != std::string_view::npos && colon < bracket)) {
    return isHost(authority);
  }
  return isHost(authority.substr(0, colon)) &&
         isPort(authority.substr(colon + 1));
}

// The address goes into lines and requests as it stands: nothing in it may
// end a line or a field, and a query or fragment would swallow the paths
// put after it.
bool isPath(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

std::string builtInUpdateBase() {
  return std::string(kScheme) + PREBAKE_UPDATE_HOST;
}

Error parseUpdateURL(const char* value, std::string& base) {
  base = builtInUpdateBase();
  if (value == nullptr || *value == '\0') return Error();
  const std::string_view text = value;
  bool ok = text.starts_with(kScheme);
  std::string_view rest = ok ? text.substr(kScheme.size()) : "";
  const size_t slash = rest.find('/');
  const std::string_view path =
      slash == std::string_view::npos ? "" : rest.substr(slash);
  ok = ok && isAuthority(rest.substr(0, slash)) && isPath(path);
  if (!ok) {
    return Error::fail("Invalid VSCODE_PREBAKE_UPDATE_URL " + quoted(text) +
                       ": expected https://<host>[:<port>][/<path>]");
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  base = std::string(kScheme) + std::string(rest);
  return Error();
}

}  // namespace prebake
