// The workspace list, name resolution and vx ls.
#include <fmt/format.h>

#include "base/columns.h"
#include "base/text.h"
#include "cli/output.h"
#include "service/api.h"
#include "workspaces/workspaces.h"

namespace vx::workspaces {

Result<workspace> workspaceFromJSON(const json& v) {
  if (!v.is_object()) return failf("json: cannot decode a workspace from a non-object");
  workspace w;
  for (auto r : {readField(v, "name", w.Name), readField(v, "label", w.Label),
                 readField(v, "phase", w.Phase), readField(v, "ssh_url", w.SSHURL),
                 readField(v, "ssh_ready", w.SSHReady)}) {
    if (!r) return fail(r.error());
  }
  return w;
}

ojson workspaceToJSON(const workspace& w) {
  ojson o = ojson::object();
  o["name"] = w.Name;
  o["label"] = w.Label;
  o["phase"] = w.Phase;
  o["ssh_url"] = w.SSHURL;
  o["ssh_ready"] = w.SSHReady;
  return o;
}

Result<std::vector<workspace>> fetchWorkspaces(Context& ctx) {
  json payload;
  if (auto r = service::authedJSON(ctx, "GET", "/api/vx/workspaces", nullptr, &payload); !r) {
    return fail(r.error());
  }
  std::vector<workspace> list;
  if (payload.is_null()) return list;
  if (!payload.is_array()) return failf("json: cannot decode the workspace list from a non-list");
  for (const auto& item : payload) {
    auto w = workspaceFromJSON(item);
    if (!w) return fail(w.error());
    list.push_back(std::move(*w));
  }
  return list;
}

Result<workspace> resolveWorkspace(Context& ctx, std::string_view name) {
  auto list = fetchWorkspaces(ctx);
  if (!list) return fail(list.error());
  for (const auto& w : *list) {
    if (w.Name == name) return w;
  }
  std::vector<const workspace*> matches;
  for (const auto& w : *list) {
    if (w.Name.starts_with(name)) matches.push_back(&w);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1) {
    return failf("{} is ambiguous - matches {} workspaces (try `vx ls`)", quote(name),
                 matches.size());
  }
  return failf("no workspace named {} (try `vx ls`)", quote(name));
}

Result<int> cmdLs(Context& ctx, const Args& args) {
  auto flag = cli::takeOutputFlag(args);
  if (!flag) return fail(flag.error());
  if (!flag->rest.empty()) return failf("usage: vx ls [-o json|yaml|name]");
  auto list = fetchWorkspaces(ctx);
  if (!list) return fail(list.error());

  if (!flag->format.empty()) {
    ojson records = ojson::array();
    std::vector<std::string> names;
    for (const auto& w : *list) {
      records.push_back(workspaceToJSON(w));
      names.push_back(cli::cleanOnTerminal(ctx, ctx.out, w.Name));
    }
    if (auto r = cli::writeList(ctx.out, flag->format, records, names); !r) return fail(r.error());
    return 0;
  }
  if (list->empty()) {
    ctx.err << "No workspaces yet. Start one in the web app first.\n";
    return 0;
  }
  ColumnWriter table;
  table.write("WORKSPACE\tLABEL\tSSH\tSTATUS\n");
  for (const auto& w : *list) {
    // Name and phase go out as sent, except onto a terminal.
    std::string phase = cli::cleanOnTerminal(ctx, ctx.out, w.Phase);
    table.write(fmt::format("{}\t{}\t{}\t{}\n", cli::cleanOnTerminal(ctx, ctx.out, w.Name),
                            cli::safeLabel(w.Label), w.SSHReady ? "ready" : "-",
                            phase.empty() ? "-" : phase));
  }
  ctx.out << table.flush();
  return 0;
}

}  // namespace vx::workspaces
