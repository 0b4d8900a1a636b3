// The workspace list, name resolution and vx ls.
#include <fmt/core.h>

#include "base/columns.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/output.h"
#include "service/lists.h"
#include "workspaces/workspaces.h"

namespace vx::workspaces {

namespace {
constexpr std::string_view kLsUsage = "usage: vx ls [-o json|yaml|name]";
}  // namespace

// All five fields are read before the loop looks at a result, and the first error in the listed
// order is returned. A partly filled workspace never leaves the function.
Result<workspace> workspaceFromJSON(const json& v) {
  if (!v.is_object()) return failf("a workspace in the service's list is not a JSON object");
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
  return service::fetchList(ctx, "/api/vx/workspaces", "workspace list", workspaceFromJSON);
}

// The list is fetched anew on each call, and a failed fetch is returned as it is, so "no workspace
// named" is only said about a list that did arrive.
Result<workspace> resolveWorkspace(Context& ctx, std::string_view name) {
  auto list = fetchWorkspaces(ctx);
  if (!list) return fail(list.error());
  const service::NameRules rules{
      .exactWins = true,
      .ambiguous =
          [](std::string_view typed, std::span<const std::string> matches) {
            return Error(fmt::format("{} is ambiguous - matches {} workspaces (try `vx ls`)",
                                     quote(typed), matches.size()));
          },
      .none =
          [](std::string_view typed) {
            return Error(fmt::format("no workspace named {} (try `vx ls`)", quote(typed)));
          },
  };
  return service::resolveByName(
      *list, name, [](const workspace& w) { return w.Name; }, rules);
}

// The arguments are checked before the service is asked, so a usage mistake costs no request.
Result<int> cmdLs(Context& ctx, const Args& args) {
  auto flag = cli::takeOutputFlag(args);
  if (!flag) return fail(flag.error());
  if (!flag->rest.empty()) return failf("{}", kLsUsage);
  auto list = fetchWorkspaces(ctx);
  if (!list) return fail(list.error());

  // This comes before the check for an empty list: with -o, no workspaces still goes through
  // writeRecords and programs never get the hint meant for people.
  if (!flag->format.empty()) {
    // Only this name callback cleans the text for a terminal; workspaceToJSON hands over the
    // fields as they were received.
    auto name = [&](const workspace& w) { return cli::cleanOnTerminal(ctx, ctx.out, w.Name); };
    if (auto r = cli::writeRecords(ctx.out, flag->format, *list, workspaceToJSON, name); !r)
      return fail(r.error());
    return 0;
  }
  if (list->empty()) {
    // The hint goes to standard error, so standard output stays empty, and having no workspaces
    // counts as success.
    ctx.err << "No workspaces yet. Start one in the web app first.\n";
    return 0;
  }
  ColumnWriter table;
  table.write("WORKSPACE\tLABEL\tSSH\tSTATUS\n");
  for (const auto& w : *list) {
    // Name and phase go out as sent, except onto a terminal.
    std::string phase = cli::cleanOnTerminal(ctx, ctx.out, w.Phase);
    // Tabs separate the cells, so a row needs the same four fields as the header. An empty phase
    // shows as "-", tested after cleaning, so a phase that cleaning empties gets the dash as well.
    table.write(fmt::format("{}\t{}\t{}\t{}\n", cli::cleanOnTerminal(ctx, ctx.out, w.Name),
                            cli::safeLabel(w.Label), w.SSHReady ? "ready" : "-",
                            phase.empty() ? "-" : phase));
  }
  ctx.out << table.flush();
  return 0;
}

namespace {
// This synopsis is also parsed for completion: its "json|yaml|name" becomes the words offered
// after "ls -o", so editing it changes more than the help screen. The flag and its value must
// match the declaration in kLsFlags.
constexpr cli::HelpEntry kLsHelp[] = {{"ls [-o json|yaml|name]", "List your workspaces."}};
constexpr std::string_view kLsUsages[] = {kLsUsage};
constexpr cli::FlagSpec kLsFlags[] = {cli::kOutputFlag};
}  // namespace

// The alias "list" is absent from the help entry, and completion therefore does not offer it. The
// record refers to the arrays above, whose static storage lasts for the whole run.
constexpr cli::Command kLsCommand{
    .word = "ls",
    .alias = "list",
    .help = kLsHelp,
    .usage = kLsUsages,
    .flags = kLsFlags,
    .expiryWarning = cli::ExpiryWarning::beforeHandler,
    .handler = cmdLs,
};

}  // namespace vx::workspaces
