// Environments and the lazily made HTTP client of a command's context.
#include "base/context.h"

#include <cstdlib>
#include <thread>

namespace vx {

std::optional<std::string> ProcessEnv::lookup(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void ProcessEnv::set(std::string_view name, std::string_view value) {
#ifdef _WIN32
  _putenv_s(std::string(name).c_str(), std::string(value).c_str());
#else
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
#endif
}

std::optional<std::string> MapEnv::lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnv::set(std::string_view name, std::string_view value) {
  vars_[std::string(name)] = std::string(value);
}

net::HttpClient& Context::http() {
  if (!http_) http_ = httpFactory(env);
  return *http_;
}

void Context::pause(Duration d) {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace vx
