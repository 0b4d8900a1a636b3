// The process environment on POSIX systems.
#include <cstdlib>

#include "base/context.h"

namespace vx {

std::optional<std::string> ProcessEnv::lookup(std::string_view name) const {
  // The copy supplies the terminating null that a string_view may lack. A variable set to nothing
  // yields an empty string, not nullopt.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void ProcessEnv::set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

}  // namespace vx
