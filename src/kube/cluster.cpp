// The cluster catalogue: the record, its routes, name resolution, vx kube's
// argument grammar and the cluster table.
#include <fmt/format.h>

#include "account/account.h"
#include "base/columns.h"
#include "base/text.h"
#include "cli/output.h"
#include "kube/kube.h"
#include "service/lists.h"

namespace vx::kube {

namespace {

constexpr std::string_view kUsage =
    "usage: vx kube [ls | login <cluster> | doctor <cluster> | token <cluster-id>]";
constexpr std::string_view kFormatUsage = "usage: vx kube [ls] -o json|yaml|name";

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string kubeCluster::namespaceFor(std::string_view ns) const {
  if (Namespaces.empty()) return std::string(ns);
  for (const auto& n : Namespaces) {
    if (n == ns) return n;
  }
  return Namespaces.front();
}

std::vector<kubeRoute> kubeCluster::routes() const {
  if (ProxyURL.empty()) return {{entry(), APIURL, CACert}};
  return {{entry(), ProxyURL, ""}, {entry() + ".direct", APIURL, CACert}};
}

Result<kubeCluster> clusterFromJSON(const json& v) {
  if (!v.is_object()) return failf("a cluster in the service's list is not a JSON object");
  kubeCluster c;
  for (auto r :
       {readField(v, "id", c.ID), readField(v, "name", c.Name), readField(v, "region", c.Region),
        readField(v, "status", c.Status), readField(v, "maintenance_note", c.MaintenanceNote),
        readField(v, "api_url", c.APIURL), readField(v, "ca_cert", c.CACert),
        readField(v, "proxy_url", c.ProxyURL), readField(v, "role", c.Role),
        readField(v, "sharing", c.Sharing)}) {
    if (!r) return fail(r.error());
  }
  if (auto it = v.find("namespaces"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return failf("field \"namespaces\" is not a list");
    for (const auto& n : *it) {
      if (!n.is_string()) return failf("field \"namespaces\" holds something other than text");
      c.Namespaces.push_back(n.get<std::string>());
    }
  }
  return c;
}

ojson clusterToJSON(const kubeCluster& c) {
  ojson o = ojson::object();
  o["id"] = c.ID;
  o["name"] = c.Name;
  o["region"] = c.Region;
  o["status"] = c.Status;
  o["maintenance_note"] = c.MaintenanceNote;
  o["api_url"] = c.APIURL;
  o["ca_cert"] = c.CACert;
  o["proxy_url"] = c.ProxyURL;
  o["role"] = c.Role;
  o["sharing"] = c.Sharing;
  o["namespaces"] = c.Namespaces;
  return o;
}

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
    ojson records = ojson::array();
    std::vector<std::string> names;
    for (const auto& c : *list) {
      records.push_back(clusterToJSON(c));
      names.push_back(cli::safeLabel(c.Name));
    }
    if (auto r = cli::writeList(ctx.out, format, records, names); !r) return fail(r.error());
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

Result<int> cmdKube(Context& ctx, const Args& args) {
  auto flag = cli::takeOutputFlag(args);
  if (!flag) return fail(flag.error());
  const Args& words = flag->rest;
  if (words.empty() || (words.size() == 1 && (words[0] == "ls" || words[0] == "list"))) {
    account::warnIfTokenExpiring(ctx);
    return cmdKubeList(ctx, flag->format);
  }
  if (!flag->format.empty()) return failf("{}", kFormatUsage);
  if (words.size() == 2) {
    if (words[0] == "login") {
      account::warnIfTokenExpiring(ctx);
      return cmdKubeLogin(ctx, words[1]);
    }
    if (words[0] == "doctor") {
      account::warnIfTokenExpiring(ctx);
      return cmdKubeDoctor(ctx, words[1]);
    }
    // No expiry warning: kubectl reads this command's output as a credential.
    if (words[0] == "token") return cmdKubeToken(ctx, words[1]);
  }
  return failf("{}", kUsage);
}

}  // namespace vx::kube
