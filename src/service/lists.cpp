// Fetching a list of records from the service and picking one by name.
#include "service/lists.h"

#include "base/json.h"
#include "service/api.h"

namespace vx::service {

Result<> forEachListItem(Context& ctx, std::string_view path, std::string_view what,
                         const std::function<Result<>(const json&)>& each) {
  json payload;
  if (auto r = authedJSON(ctx, "GET", path, nullptr, &payload); !r) return fail(r.error());
  if (payload.is_null()) return {};
  if (!payload.is_array()) return failf("the service's {} is not a JSON array", what);
  for (const auto& item : payload) {
    if (auto r = each(item); !r) return r;
  }
  return {};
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
