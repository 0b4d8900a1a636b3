// The cluster catalogue: the record, its routes, name resolution, vx kube's
// argument grammar and the cluster table.
#include <fmt/core.h>

#include "account/account.h"
#include "base/columns.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/output.h"
#include "kube/internal.h"
#include "service/lists.h"

namespace vx::kube {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Result<std::vector<kubeCluster>> fetchClusters(Context& ctx) {
  return service::fetchList(ctx, "/api/vx/kube/clusters", "cluster list", clusterFromJSON);
}

Result<kubeCluster> resolveCluster(std::string_view typed, const std::vector<kubeCluster>& list) {
  const service::NameRules rules{
      .exactWins = true,
      .ambiguous =
          [](std::string_view t, std::span<const std::string> matches) {
            return Error(fmt::format("{} matches {}", quote(t),
                                     join({matches.begin(), matches.end()}, ", ")));
          },
      .none =
          [](std::string_view t) {
            return Error(
                fmt::format("no cluster named {} - run `vx kube ls` to list them", quote(t)));
          },
  };
  return service::resolveByName(
      list, typed, [](const kubeCluster& c) { return c.Name; }, rules);
}

Result<int> cmdKubeList(Context& ctx, std::string_view format) {
  auto list = fetchClusters(ctx);
  if (!list) return fail(list.error());
  if (!format.empty()) {
    auto name = [](const kubeCluster& c) { return cli::safeLabel(c.Name); };
    if (auto r = cli::writeRecords(ctx.out, format, *list, clusterToJSON, name); !r)
      return fail(r.error());
    return 0;
  }
  if (list->empty()) {
    ctx.err << "no clusters have been shared with you\n";
    return 0;
  }
  ColumnWriter table;
  table.write("NAME\tROLE\tSTATUS\tREGION\tNAMESPACES\tNOTE\n");
  for (const auto& c : *list) {
    // Role and status go out as the service words them, except onto a terminal.
    std::string namespaces = c.shared() ? cli::safeLabel(join(c.Namespaces, ",")) : "all";
    table.write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", cli::safeLabel(c.Name),
                            cli::cleanOnTerminal(ctx, ctx.out, c.Role),
                            cli::cleanOnTerminal(ctx, ctx.out, c.Status), cli::safeLabel(c.Region),
                            namespaces, cli::safeLabel(c.MaintenanceNote)));
  }
  ctx.out << table.flush();
  return 0;
}

// vx kube's forms with a cluster ("login", "doctor", "token") are commands of
// their own; what reaches this grammar is the list, or a form that is wrong
// (a format before the word, an unknown word).
Result<int> cmdKube(Context& ctx, const Args& args) {
  auto flag = cli::takeOutputFlag(args);
  if (!flag) return fail(flag.error());
  const Args& words = flag->rest;
  if (words.empty() || (words.size() == 1 && (words[0] == "ls" || words[0] == "list"))) {
    account::warnIfTokenExpiring(ctx);
    return cmdKubeList(ctx, flag->format);
  }
  if (!flag->format.empty()) return failf("{}", kKubeFormatUsage);
  return failf("{}", kKubeUsage);
}

Result<std::string> kubeSubject(const Args& args) {
  auto flag = cli::takeOutputFlag(args);
  if (!flag) return fail(flag.error());
  if (!flag->format.empty()) return failf("{}", kKubeFormatUsage);
  if (flag->rest.size() != 1) return failf("{}", kKubeUsage);
  return flag->rest[0];
}

namespace {
constexpr cli::HelpEntry kKubeHelp[] = {
    {"kube [-o json|yaml|name]", "List the Kubernetes clusters you can use."}};
constexpr cli::FlagSpec kKubeFlags[] = {cli::kOutputFlag};
}  // namespace

// The expiry warning comes after the arguments are checked, so a usage error
// stands alone.
constexpr cli::Command kKubeCommand{
    .word = "kube",
    .help = kKubeHelp,
    .usage = kKubeUsages,
    .flags = kKubeFlags,
    .expiryWarning = cli::ExpiryWarning::byHandler,
    .handler = cmdKube,
};

}  // namespace vx::kube
