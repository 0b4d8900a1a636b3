// What a command runs with: its streams, environment, clock and HTTP client.
// main() builds the real one; tests build their own to run commands in-process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {

namespace net {
class HttpClient;
}

class Env {
 public:
  virtual ~Env() = default;
  virtual std::optional<std::string> lookup(std::string_view name) const = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;
  // The value, or "" when unset.
  std::string get(std::string_view name) const { return lookup(name).value_or(std::string()); }
};

// The process environment.
class ProcessEnv final : public Env {
 public:
  std::optional<std::string> lookup(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
};

// A private environment for tests.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> lookup(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

struct Context {
  Context(std::ostream& out, std::ostream& err, Env& env) : out(out), err(err), env(env) {}

  std::ostream& out;
  std::ostream& err;
  Env& env;
  bool stdoutIsTerminal = false;
  bool stderrIsTerminal = false;
  std::function<TimePoint()> now = [] { return Clock::now(); };
  std::function<void(Duration)> sleep;  // defaults to a real sleep when empty
  // Makes the HTTP client on first use, so commands that never call the
  // service pay nothing for TLS set-up.
  std::function<std::shared_ptr<net::HttpClient>(const Env&)> httpFactory;

  net::HttpClient& http();
  void pause(Duration d);

 private:
  std::shared_ptr<net::HttpClient> http_;
};

using Args = std::vector<std::string>;
// A command handler: the exit status it chose, or the error that ends it with status 1.
using Handler = std::function<Result<int>(Context&, const Args&)>;

}  // namespace vx
