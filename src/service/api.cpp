// authedJSON and postJSON: the two ways commands talk JSON to the service.
#include "service/api.h"

#include <fmt/core.h>

#include "base/json.h"
#include "cli/output.h"
#include "net/http.h"
#include "service/config.h"
#include "service/key.h"

namespace vx::service {

Error errNotLoggedIn() {
  return Error("not logged in - run `vx login`", ErrorKind::notLoggedIn);
}
Error errNotAuthorized() {
  return Error("not authorized - run `vx login` again", ErrorKind::notAuthorized);
}

namespace {

// The answer envelope; fields of the wrong type make the whole answer undecodable.
struct Envelope {
  std::string message;
  std::string code;
  std::optional<json> error;
  std::optional<json> body;
  std::optional<json> data;
};

Result<Envelope> decodeEnvelope(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return fail(parsed.error());
  json& v = *parsed;
  if (!v.is_object()) return failf("the service's answer is not a JSON object");
  Envelope env;
  bool success = false;
  if (auto r = readField(v, "success", success); !r) return fail(r.error());
  if (auto r = readField(v, "message", env.message); !r) return fail(r.error());
  if (auto r = readField(v, "code", env.code); !r) return fail(r.error());
  // Moved, not copied: the payload may be large.
  if (auto it = v.find("error"); it != v.end()) env.error = std::move(*it);
  if (auto it = v.find("body"); it != v.end()) env.body = std::move(*it);
  if (auto it = v.find("data"); it != v.end()) env.data = std::move(*it);
  return env;
}

// A service that accepts and then falls silent ends the call after the
// client's idle limit; said in terms of the service the user chose.
Error transportError(const Error& e, std::string_view api) {
  if (!e.is(ErrorKind::idle)) return e;
  return wrapf(e, "the service at {} sent nothing for {} s", api, net::kIdleLimit.count());
}

}  // namespace

Result<std::optional<json>> decodeAnswer(std::string_view body) {
  auto env = decodeEnvelope(body);
  if (!env) return fail(env.error());
  if (env->body) return std::move(env->body);
  return std::move(env->data);
}

Error errorFromAnswer(int status, std::string_view body) {
  if (status == 401) return errNotAuthorized();
  if (auto env = decodeEnvelope(body)) {
    std::string message = env->message;
    if (message.empty() && env->error && env->error->is_string()) {
      message = env->error->get<std::string>();
    }
    // Error texts end up on a terminal: the service's own words lose their
    // control characters and line breaks on the way in.
    message = cli::cleanLine(message);
    if (!message.empty()) return Error::api(status, env->code, message);
  }
  return Error::api(status, "", fmt::format("server error {}", status));
}

Result<> authedJSON(Context& ctx, std::string_view method, std::string_view path,
                    const ojson* request, json* result) {
  auto signedIn = signedInToken(ctx.env, errNotLoggedIn());
  if (!signedIn) return fail(signedIn.error());
  const std::string& token = *signedIn;

  net::HttpRequest req;
  req.method = std::string(method);
  std::string api = apiBase(ctx.env);
  req.url = api + std::string(path);
  req.headers.push_back({"Authorization", "Bearer " + token});
  // A device without a usable key still gets served, only without a proof.
  if (auto proof = makeProof(ctx.env, req.method, req.url, ctx.now())) {
    req.headers.push_back({"VX-Proof", *proof});
  }
  if (request != nullptr) {
    req.body = encodeJSON(*request);
    req.headers.push_back({"Content-Type", "application/json"});
  }

  auto resp = ctx.http().send(req);
  if (!resp) return fail(transportError(resp.error(), api));
  if (resp->status == 401) return fail(errNotAuthorized());
  if (resp->status >= 400) return fail(errorFromAnswer(resp->status, resp->body));
  if (result == nullptr) return {};

  auto payload = decodeAnswer(resp->body);
  if (!payload) return fail(payload.error());
  // JSON null decodes to nothing, so the destination stays as it was.
  if (*payload && !(*payload)->is_null()) *result = std::move(**payload);
  return {};
}

Result<> postJSON(Context& ctx, std::string_view api, std::string_view path, const ojson* request,
                  json* result) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::string(api) + std::string(path);
  if (request != nullptr) {
    req.body = encodeJSON(*request);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto resp = ctx.http().send(req);
  if (!resp) return fail(transportError(resp.error(), api));
  if (result != nullptr && !resp->body.empty()) {
    // Sign-in answers that are not JSON simply leave the record empty.
    if (auto v = parseJSON(resp->body)) *result = std::move(*v);
  }
  if (resp->status >= 500) return failf("server error {}", resp->status);
  return {};
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == '=' || c == ':' || c == '@';
    if (unreserved) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace vx::service
