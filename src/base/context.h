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
struct ClientSettings;
}  // namespace net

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

using HttpClientPtr = std::shared_ptr<net::HttpClient>;

struct Context {
  Context(std::ostream& out, std::ostream& err, Env& env) : out(out), err(err), env(env) {}

  std::ostream& out;
  std::ostream& err;
  // Home comes from here too: platform::homeDir(env).
  Env& env;
  bool stdinIsTerminal = false;
  bool stdoutIsTerminal = false;
  bool stderrIsTerminal = false;
  std::function<TimePoint()> now = [] { return Clock::now(); };
  std::function<void(Duration)> sleep;  // defaults to a real sleep when empty
  // The running executable's path (links resolved): what an update replaces
  // and hashes. Empty where there is none to touch (tests).
  std::function<Result<std::string>()> executablePath;
  // Makes the HTTP client on first use, so commands that never call the
  // service pay nothing for TLS set-up.
  std::function<HttpClientPtr(const Env&)> httpFactory;
  // Makes a client of its own with the given settings, for a command that
  // speaks to a server other than the service (kube doctor's probes).
  std::function<Result<HttpClientPtr>(const Env&, const net::ClientSettings&)> clientFactory;

  net::HttpClient& http();
  // A new client from clientFactory; it shares nothing with http().
  Result<HttpClientPtr> makeClient(const net::ClientSettings& settings) const;
  void pause(Duration d);

  // A context for the same world, writing to other streams: every field but
  // the streams and the client already made is copied, so a field added here
  // reaches every such context.
  Context with(std::ostream& out, std::ostream& err) const;

 private:
  std::shared_ptr<net::HttpClient> http_;
};

using Args = std::vector<std::string>;
// A command handler: the exit status it chose, or the error that ends it with status 1.
using Handler = std::function<Result<int>(Context&, const Args&)>;

}  // namespace vx
