// Error construction and chain walking.
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vx {

Error Error::api(int status, std::string code, std::string message) {
  Error e(std::move(message), ErrorKind::api);
  e.status_ = status;
  e.code_ = std::move(code);
  return e;
}

// Shares status_ and code_ with api errors, so the kind tells whether they hold a close code and
// reason or an HTTP status and service code.
Error Error::wsClose(int code, std::string reason, std::string message) {
  Error e(std::move(message), ErrorKind::wsClose);
  e.status_ = code;
  e.code_ = std::move(reason);
  return e;
}

Error Error::wrap(std::string message, Error cause) {
  // The wrapper itself is of kind plain; the cause's kind is reached through find() or is(), not
  // kind().
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

std::string codeOf(const Error& e) {
  // With several api errors in the chain, the outermost one supplies the code.
  const Error* api = e.find(ErrorKind::api);
  return api ? api->code() : std::string();
}

Error sysError(std::string_view what, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::notFound : ErrorKind::plain;
  return Error(fmt::format("{}: {}", what, std::strerror(err)), kind);
}

}  // namespace vx
