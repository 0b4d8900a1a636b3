// The per-user configuration directory, its files, the API base and the token.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vx::service {

// VX_CONFIG_DIR when set and not empty, else ~/.config/vx.
std::string configDir(const Env& env);
std::string tokenPath(const Env& env);
std::string apiPath(const Env& env);
std::string keyPath(const Env& env);
std::string pubPath(const Env& env);
std::string knownHostsPath(const Env& env);
std::string sshConfigPath(const Env& env);
std::string kubeCacheDir(const Env& env);
// ~/.ssh/config, outside the configuration directory.
std::string userSSHConfigPath(const Env& env);

// The file's content without surrounding white space, or "" when unreadable.
std::string readFileTrim(const std::string& path);

// The API base: the flag, else VX_API_URL, else the api file, else the built-in
// origin; trailing slashes removed.
std::string resolveAPI(const Env& env, std::string_view flag);
inline std::string apiBase(const Env& env) {
  return resolveAPI(env, "");
}
// VX_SERVICE_TOKEN (trimmed) when not blank, else the token file; "" when none.
std::string bearerToken(const Env& env);
// Whether `token` (from bearerToken) can go into a header: not too long and
// without control characters. The error names where the token came from.
Result<> checkToken(const Env& env, std::string_view token);
// The token a signed-in command sends: bearerToken, checked by checkToken.
// With no token at all the error is `whenMissing`, which each command words
// its own way.
Result<std::string> signedInToken(const Env& env, const Error& whenMissing);

}  // namespace vx::service
