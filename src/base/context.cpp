// The map environment of tests and the lazily made HTTP client of a command's
// context; the process environment is in env_posix.cpp / env_windows.cpp.
#include "base/context.h"

#include <thread>

namespace vx {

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

Result<HttpClientPtr> Context::makeClient(const net::ClientSettings& settings) const {
  if (!clientFactory) return failf("no HTTP client can be made here");
  return clientFactory(env, settings);
}

Context Context::with(std::ostream& newOut, std::ostream& newErr) const {
  Context c(newOut, newErr, env);
  c.stdinIsTerminal = stdinIsTerminal;
  c.stdoutIsTerminal = stdoutIsTerminal;
  c.stderrIsTerminal = stderrIsTerminal;
  c.now = now;
  c.sleep = sleep;
  c.executablePath = executablePath;
  c.httpFactory = httpFactory;
  c.clientFactory = clientFactory;
  return c;
}

void Context::pause(Duration d) {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace vx
