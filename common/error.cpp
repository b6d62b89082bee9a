/*
 * Builds failure texts from the inside out: a cause names call, path and reason, and each wrap
 * puts one more context in front. The two sysCause overloads differ only in where the reason comes
 * from.
 */
#include "common/error.h"

#include <string.h>

namespace prebake {

Error Error::wrap(std::string_view context) const {
  // Without this a success would come back as a failure.
  if (ok()) return *this;
  std::string text(context);
  text += ": ";
  text += message_;
  return Error(std::move(text));
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text;
}

namespace {

std::string causeWith(std::string_view call, std::string_view path,
                      std::string_view reason) {
  std::string text(call);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  return text;
}

}  // namespace

std::string sysCause(std::string_view call, std::string_view path, int errnum) {
  return causeWith(call, path, errnoText(errnum));
}

std::string sysCause(std::string_view call, std::string_view path,
                     const std::error_code& ec) {
  return causeWith(call, path, ec.message());
}

}  // namespace prebake
