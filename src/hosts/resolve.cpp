// One host picked by a typed name, and the WebSocket URL of a session.
#include "hosts/catalogue.h"

#include <fmt/core.h>

#include "base/text.h"
#include "net/tunnel.h"
#include "service/lists.h"

namespace vx::hosts {

// Fetches the list anew on each call, so a failed fetch is reported before any matching starts.
Result<remoteHost> resolveHost(Context& ctx, std::string_view name) {
  auto list = fetchHosts(ctx);
  if (!list) return fail(list.error());
  const service::NameRules rules{
      .exactWins = true,
      .ambiguous =
          [](std::string_view typed, std::span<const std::string> matches) {
            std::string joined;
            // The separator goes before each name but the first: matches a and b give "a, b".
            for (size_t i = 0; i < matches.size(); ++i) joined += (i ? ", " : "") + matches[i];
            return Error(fmt::format("{} matches {}", quote(typed), joined));
          },
      .none =
          [](std::string_view typed) {
            return Error(
                fmt::format("no host named {} - run `vx host` to list them", quote(typed)));
          },
  };
  // Hosts are offered by display name alone; ID and address play no part in the match.
  return service::resolveByName(
      *list, name, [](const remoteHost& h) { return h.DisplayName; }, rules);
}

// Arguments are the service's base URL and the ticket's WSURL, as openSession passes them.
Result<std::string> hostWSURL(std::string_view apiBase, std::string_view sessionPath) {
  return net::sessionURL(apiBase, sessionPath);
}

}  // namespace vx::hosts
