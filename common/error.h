// Error: the result of an operation that can fail. It is success, or a
// failure carrying one line of text. A caller that passes a failure on puts
// its own context in front ("context: cause"); no codes or kinds travel with
// it, only the text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace prebake {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A failure with the given text.
  static Error fail(std::string message) { return Error(std::move(message)); }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

  // The same failure with "context: " in front; success stays success.
  Error wrap(std::string_view context) const;

 private:
  explicit Error(std::string message)
      : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

// The system's description of an errno value ("No such file or directory").
std::string errnoText(int errnum);

// A cause naming the call and path that failed, "open /a/b: Permission
// denied"; the path part is left out when empty.
std::string sysCause(std::string_view call, std::string_view path, int errnum);
std::string sysCause(std::string_view call, std::string_view path,
                     const std::error_code& ec);

}  // namespace prebake
