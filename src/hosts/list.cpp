// The host list: fetched from the service, and vx host ls as a table or in
// a chosen format.
#include "hosts/catalogue.h"

#include <fmt/core.h>

#include "base/columns.h"
#include "base/json.h"
#include "cli/output.h"
#include "service/lists.h"

namespace vx::hosts {

Result<std::vector<remoteHost>> fetchHosts(Context& ctx) {
  return service::fetchList(ctx, "/api/vx/hosts", "host list", hostFromJSON);
}

Result<int> cmdHostList(Context& ctx, std::string_view format) {
  auto list = fetchHosts(ctx);
  if (!list) return fail(list.error());
  if (!format.empty()) {
    auto name = [&](const remoteHost& h) {
      return cli::cleanOnTerminal(ctx, ctx.out, h.DisplayName);
    };
    if (auto r = cli::writeRecords(ctx.out, format, *list, hostToJSON, name); !r)
      return fail(r.error());
    return 0;
  }
  if (list->empty()) {
    ctx.err << "no hosts have been shared with you\n";
    return 0;
  }
  // Service text goes out as sent, except onto a terminal, where escape
  // sequences in it would act.
  auto shown = [&](std::string_view s) { return cli::cleanOnTerminal(ctx, ctx.out, s); };
  ColumnWriter table;
  table.write("NAME\tKIND\tADDRESS\tLOGIN\tCONSOLE\tTAGS\n");
  for (const auto& h : *list) {
    std::string tags;
    for (size_t i = 0; i < h.Tags.size(); ++i) tags += (i ? "," : "") + h.Tags[i];
    table.write(fmt::format("{}\t{}\t{}:{}\t{}\t{}\t{}\n", shown(h.DisplayName),
                            h.desktop() ? "desktop" : "shell", shown(h.Address), h.Port,
                            shown(h.desktop() ? h.windowsLogin() : h.LoginUser),
                            h.console() ? "yes" : "-", shown(tags)));
  }
  ctx.out << table.flush() << std::flush;
  return 0;
}

}  // namespace vx::hosts
