// Where vx keeps its files and how it finds the service and the token.
#include "service/config.h"

#include "base/text.h"
#include "base/version.h"
#include "net/http.h"
#include "platform/platform.h"

namespace vx::service {

// Derives the paths of the per-user files from the environment and settles which API base and
// which bearer token a command uses. Both lookups try the environment before the stored file, and
// an unreadable file reads as empty, so it falls through just as an unset variable does. No result
// is kept here: a changed variable or file can count from the next call on. signedInToken takes
// bearerToken's answer through checkToken, so an unusable token is refused before a request is
// built.
std::string configDir(const Env& env) {
  std::string dir = env.get("VX_CONFIG_DIR");
  if (!dir.empty()) return dir;
  return platform::joinPath({platform::homeDir(env), ".config", "vx"});
}

std::string tokenPath(const Env& env) {
  return platform::joinPath({configDir(env), "token"});
}
std::string apiPath(const Env& env) {
  return platform::joinPath({configDir(env), "api"});
}
std::string keyPath(const Env& env) {
  return platform::joinPath({configDir(env), "id_ed25519"});
}
std::string pubPath(const Env& env) {
  return keyPath(env) + ".pub";
}
std::string knownHostsPath(const Env& env) {
  return platform::joinPath({configDir(env), "known_hosts"});
}
std::string sshConfigPath(const Env& env) {
  return platform::joinPath({configDir(env), "ssh_config"});
}
std::string kubeCacheDir(const Env& env) {
  return platform::joinPath({configDir(env), "kube"});
}
std::string userSSHConfigPath(const Env& env) {
  return platform::joinPath({platform::homeDir(env), ".ssh", "config"});
}

std::string readFileTrim(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) return "";
  return std::string(trimSpace(*data));
}

std::string resolveAPI(const Env& env, std::string_view flag) {
  std::string api(flag);
  if (api.empty()) api = env.get("VX_API_URL");
  if (api.empty()) api = readFileTrim(apiPath(env));
  if (api.empty()) api = defaultAPIOrigin();
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api;
}

std::string bearerToken(const Env& env) {
  std::string fromEnv(trimSpace(env.get("VX_SERVICE_TOKEN")));
  if (!fromEnv.empty()) return fromEnv;
  return readFileTrim(tokenPath(env));
}

Result<> checkToken(const Env& env, std::string_view token) {
  // Repeats the test in bearerToken, so that the error names the source the token really came
  // from.
  bool fromEnv = !trimSpace(env.get("VX_SERVICE_TOKEN")).empty();
  std::string_view source = fromEnv ? "VX_SERVICE_TOKEN" : "the stored token";
  // While the variable is set, bearerToken prefers it to the file, so a new login would not help
  // and the hint stays empty.
  std::string_view hint = fromEnv ? "" : " - run `vx login` again";
  // "Bearer " and the token make one header value.
  constexpr size_t kMaxToken = net::kMaxHeaderValue - 7;
  if (token.size() > kMaxToken) {
    return failf("{} is too long to send ({} bytes, at most {}){}", source, token.size(), kMaxToken,
                 hint);
  }
  // A line break would end the header line early. Bytes from 0x80 up pass.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return failf("{} holds a control character{}", source, hint);
  }
  return {};
}

Result<std::string> signedInToken(const Env& env, const Error& whenMissing) {
  std::string token = bearerToken(env);
  if (token.empty()) return fail(whenMissing);
  if (auto ok = checkToken(env, token); !ok) return fail(ok.error());
  return token;
}

}  // namespace vx::service
