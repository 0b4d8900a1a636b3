// Lists of records from the service, and the choice of one record by the name
// a user typed: the shape that every catalogue (workspaces, signed-in devices,
// and the like) shares.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::service {

// GETs `path` through authedJSON and hands each element of its payload, a JSON
// array, to `each` in the service's order, stopping at the first error: an
// answer without a payload (or with null) is the empty array; anything else
// that is not an array is an error that names the list as `what`
// ("workspace list").
Result<> forEachListItem(Context& ctx, std::string_view path, std::string_view what,
                         const std::function<Result<>(const json&)>& each);

// GETs `path` and decodes every element of the list with `decode`
// (Result<T>(const json&)), keeping the service's order. The first record
// that does not decode fails the whole list with the decoder's error.
template <class Decode>
auto fetchList(Context& ctx, std::string_view path, std::string_view what, Decode decode)
    -> Result<std::vector<typename std::invoke_result_t<Decode, const json&>::value_type>> {
  using Record = typename std::invoke_result_t<Decode, const json&>::value_type;
  std::vector<Record> list;
  auto r = forEachListItem(ctx, path, what, [&](const json& item) -> Result<> {
    auto record = decode(item);
    if (!record) return fail(record.error());
    list.push_back(std::move(*record));
    return {};
  });
  if (!r) return fail(r.error());
  return list;
}

// How a typed name picks one of a list of names. Matching is byte for byte;
// callers fold case themselves (in both the names and the typed text) where
// their names are case-blind.
struct NameRules {
  // Whether a name equal to the typed text is the answer even when other names
  // begin with it (the first such name in list order). When false, an exact
  // name is only one of the names that begin with the typed text.
  bool exactWins = true;
  // The error for several names beginning with the typed text; they are given
  // in list order.
  std::function<Error(std::string_view typed, std::span<const std::string> matches)> ambiguous;
  // The error for no name beginning with the typed text.
  std::function<Error(std::string_view typed)> none;
};

// The index of the one name that `typed` picks: an exact name (when exact
// names win), else the only name that begins with `typed`.
Result<size_t> pickName(std::span<const std::string> names, std::string_view typed,
                        const NameRules& rules);

// The record of `list` whose name (`nameOf(record)`) `typed` picks by `rules`.
template <class T, class NameOf>
Result<T> resolveByName(const std::vector<T>& list, std::string_view typed, NameOf nameOf,
                        const NameRules& rules) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& record : list) names.emplace_back(nameOf(record));
  auto i = pickName(names, typed, rules);
  if (!i) return fail(i.error());
  return list[*i];
}

}  // namespace vx::service
