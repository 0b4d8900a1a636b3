// Errors as values: a message, an optional cause, and the few kinds callers test.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vx {

enum class ErrorKind {
  plain,
  api,            // the service answered with an error status (status, code)
  notLoggedIn,    // no bearer token at all
  notAuthorized,  // the service answered 401
  wsClose,        // the WebSocket peer closed with a status (closeCode)
  cancelled,      // the operation was cancelled
  closedConn,     // use of a connection this program already closed
  deadline,       // a deadline passed
  idle,           // nothing arrived from the peer for too long
  notFound,       // a file or object does not exist
  nameLookup,     // a host name did not resolve
  certificate,    // the peer's certificate failed verification
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::plain)
      : message_(std::move(message)), kind_(kind) {}

  static Error api(int status, std::string code, std::string message);
  static Error wsClose(int code, std::string reason, std::string message);
  // A new error whose text is `message` and whose cause is `cause` (the %w of printf-like APIs).
  static Error wrap(std::string message, Error cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  int closeCode() const { return status_; }
  const std::string& closeReason() const { return code_; }

  // The first error of the chain (this one, then its causes) of the given kind.
  const Error* find(ErrorKind kind) const;
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::plain;
  int status_ = 0;    // HTTP status, or WebSocket close code
  std::string code_;  // service error code, or WebSocket close reason
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// wrapf("save token: {}", err) keeps err as the cause; the text reads "save token: " + err's text.
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The service's error code found anywhere in the chain, or "".
std::string codeOf(const Error& e);

// An error from the operating system's errno value: "<what>: <system text>".
Error sysError(std::string_view what, int err);

}  // namespace vx

// An error formats as its message, with "{}" alone: padding, width and the
// like would need fmt's full formatting header, which this header would then
// bring into nearly every file of the program.
template <>
struct fmt::formatter<vx::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const vx::Error& e, fmt::format_context& ctx) const {
    auto out = ctx.out();
    for (char c : e.message()) *out++ = c;
    return out;
  }
};
