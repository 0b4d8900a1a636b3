// The service's JSON calls: authedJSON (token, proof, answer envelope) and
// postJSON (plain JSON to sign-in endpoints).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::service {

// "not logged in - run `vx login`" (kind notLoggedIn).
Error errNotLoggedIn();
// "not authorized - run `vx login` again" (kind notAuthorized).
Error errNotAuthorized();

// Calls the service at apiBase + path. `request`, when given, is sent as compact
// JSON. When `result` is given, the answer's payload ("body", else "data") is
// stored there; an answer without either leaves it untouched.
Result<> authedJSON(Context& ctx, std::string_view method, std::string_view path,
                    const ojson* request = nullptr, json* result = nullptr);

// POSTs plain JSON to api + path without token or proof. Any answer below 500
// is success; its body, when it is JSON, is stored in `result`.
Result<> postJSON(Context& ctx, std::string_view api, std::string_view path,
                  const ojson* request = nullptr, json* result = nullptr);

// The payload of a successful answer: the envelope's "body" when present (JSON
// null included), else its "data", else nothing.
Result<std::optional<json>> decodeAnswer(std::string_view body);

// Decodes an error answer into the error callers see (exposed for tests).
Error errorFromAnswer(int status, std::string_view body);

// One path segment, escaped as URLs require ("a b/c" -> "a%20b%2Fc").
std::string escapePathSegment(std::string_view s);

}  // namespace vx::service
