// Registration of the device key with the service, so workspaces accept it.
#include "base/json.h"
#include "service/api.h"
#include "service/key.h"
#include "ssh/internal.h"

namespace vx::ssh {

Result<> ensureKeyRegistered(Context& ctx) {
  auto line = service::ensureKey(ctx.env);
  if (!line) return fail(line.error());
  auto fingerprint = service::fingerprintOfLine(*line);
  if (!fingerprint) return fail(fingerprint.error());

  // A failed listing is not reported by itself: the registration that
  // follows decides whether the key can be used.
  json keys;
  if (service::authedJSON(ctx, "GET", "/api/vx/ssh-keys", nullptr, &keys) && keys.is_array()) {
    for (const auto& k : keys) {
      if (!k.is_object()) continue;
      auto f = k.find("fingerprint");
      if (f != k.end() && f->is_string() && f->get<std::string>() == *fingerprint) return {};
    }
  }
  ojson request = ojson::object();
  request["name"] = service::keyComment();
  request["public_key"] = *line;
  return service::authedJSON(ctx, "POST", "/api/vx/ssh-keys", &request, nullptr);
}

}  // namespace vx::ssh
