// Fetching a list of records from the service and picking one by name.
#include "service/lists.h"

#include "service/api.h"

namespace vx::service {

Result<json> fetchListPayload(Context& ctx, std::string_view path, std::string_view what) {
  json payload;
  if (auto r = authedJSON(ctx, "GET", path, nullptr, &payload); !r) return fail(r.error());
  if (payload.is_null()) return json::array();
  if (!payload.is_array()) return failf("the service's {} is not a JSON array", what);
  return payload;
}

Result<size_t> pickName(std::span<const std::string> names, std::string_view typed,
                        const NameRules& rules) {
  if (rules.exactWins) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == typed) return i;
    }
  }
  std::vector<size_t> matches;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].starts_with(typed)) matches.push_back(i);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return fail(rules.none(typed));
  std::vector<std::string> matched;
  matched.reserve(matches.size());
  for (size_t i : matches) matched.push_back(names[i]);
  return fail(rules.ambiguous(typed, matched));
}

}  // namespace vx::service
