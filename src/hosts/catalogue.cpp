// The host list, vx host ls, name resolution and session URLs.
#include "hosts/catalogue.h"

#include <fmt/core.h>

#include "base/columns.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/output.h"
#include "net/tunnel.h"
#include "service/lists.h"

namespace vx::hosts {

namespace {

// A missing or null key leaves `out` as it was, so the caller's default stands. The test is on the
// JSON type, not the value: 22 is accepted, 22.0 and "22" are errors.
Result<> readInt(const json& v, std::string_view key, long long& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return failf("host field {} is not an integer", quote(key));
  out = it->get<long long>();
  return {};
}

}  // namespace

Result<remoteHost> hostFromJSON(const json& v) {
  if (!v.is_object()) return failf("a host in the service's list is not a JSON object");
  remoteHost h;
  // The braces run all the reads, in the order written, before the loop looks at any result. The
  // error returned is therefore the first in this order: with both "id" and "port" malformed, the
  // message names "id". The partly filled host is then dropped.
  for (auto r :
       {readInt(v, "id", h.ID), readField(v, "display_name", h.DisplayName),
        readField(v, "address", h.Address), readInt(v, "port", h.Port),
        readField(v, "login_user", h.LoginUser), readField(v, "has_bmc", h.HasBMC),
        readField(v, "bmc_role", h.BMCRole), readField(v, "class", h.Class),
        readField(v, "login_domain", h.LoginDomain),
        readField(v, "credential_mode", h.CredentialMode),
        readField(v, "clipboard_enabled", h.Clipboard), readField(v, "sound_enabled", h.Sound),
        readField(v, "microphone_enabled", h.Microphone),
        readField(v, "camera_enabled", h.Camera)}) {
    if (!r) return fail(r.error());
  }
  // Missing or null tags leave the list empty, but a single element that is not a string refuses
  // the whole host.
  if (auto it = v.find("tags"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return failf("host field \"tags\" is not a list");
    for (const auto& t : *it) {
      if (!t.is_string()) return failf("host field \"tags\" holds a value that is not a string");
      h.Tags.push_back(t.get<std::string>());
    }
  }
  // Kept as text without being parsed as a time. Null stays distinct from an empty string, so
  // hostToJSON can write null again.
  if (auto it = v.find("last_seen_at"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return failf("host field \"last_seen_at\" is not a string");
    h.LastSeenAt = it->get<std::string>();
  }
  return h;
}

// Writes the same keys that hostFromJSON reads, so a field added to one belongs in the other. Keys
// that hostFromJSON does not know are lost on the way, and ones that were absent appear with their
// defaults, such as port 0.
ojson hostToJSON(const remoteHost& h) {
  ojson o = ojson::object();
  o["id"] = h.ID;
  o["display_name"] = h.DisplayName;
  o["address"] = h.Address;
  o["port"] = h.Port;
  o["login_user"] = h.LoginUser;
  // Set to an array before the loop, so a host without tags gives [] and not a missing key.
  o["tags"] = ojson::array();
  for (const auto& t : h.Tags) o["tags"].push_back(t);
  o["last_seen_at"] = h.LastSeenAt ? ojson(*h.LastSeenAt) : ojson();
  o["has_bmc"] = h.HasBMC;
  o["bmc_role"] = h.BMCRole;
  o["class"] = h.Class;
  o["login_domain"] = h.LoginDomain;
  o["credential_mode"] = h.CredentialMode;
  o["clipboard_enabled"] = h.Clipboard;
  o["sound_enabled"] = h.Sound;
  o["microphone_enabled"] = h.Microphone;
  o["camera_enabled"] = h.Camera;
  return o;
}

// These keys are in camel case, unlike the snake case of the host list. The expiry stays text
// here; nothing checks whether it has passed.
Result<hostSession> sessionFromJSON(const json& v) {
  if (!v.is_object()) return failf("the session ticket is not a JSON object");
  hostSession s;
  for (auto r : {readField(v, "sessionId", s.SessionID), readField(v, "expiresAt", s.ExpiresAt),
                 readField(v, "address", s.Address), readField(v, "loginUser", s.LoginUser),
                 readField(v, "wsUrl", s.WSURL)}) {
    if (!r) return fail(r.error());
  }
  return s;
}

// The words "ls" and "list" are tested before names, so a host with such a name cannot be picked
// by typing it in full. Two words that start with anything but "console" are a usage error, which
// includes `rdp <name>`.
Result<HostArgs> parseHostArgs(const Args& args) {
  HostArgs a;
  if (args.empty() || args[0] == "ls" || args[0] == "list") {
    if (args.size() > 1) return failf("{}", kHostUsage);
    a.list = true;
    return a;
  }
  // A lone "console" does not match here and goes on to be taken as a host name; `console web`
  // sets the flag and the name "web".
  if (args[0] == "console" && args.size() >= 2) {
    if (args.size() > 2) return failf("{}", kHostUsage);
    a.console = true;
    a.name = args[1];
    return a;
  }
  if (args.size() > 1) return failf("{}", kHostUsage);
  a.name = args[0];
  return a;
}

Result<std::vector<remoteHost>> fetchHosts(Context& ctx) {
  return service::fetchList(ctx, "/api/vx/hosts", "host list", hostFromJSON);
}

Result<int> cmdHostList(Context& ctx, std::string_view format) {
  auto list = fetchHosts(ctx);
  if (!list) return fail(list.error());
  // An empty list also takes this path, so a script gets writeList's output and not the sentence
  // below. The records carry the service's text unchanged; only the names go through the terminal
  // cleaning.
  if (!format.empty()) {
    ojson records = ojson::array();
    std::vector<std::string> names;
    for (const auto& h : *list) {
      records.push_back(hostToJSON(h));
      names.push_back(cli::cleanOnTerminal(ctx, ctx.out, h.DisplayName));
    }
    if (auto r = cli::writeList(ctx.out, format, records, names); !r) return fail(r.error());
    return 0;
  }
  // Written to the error stream, so standard output stays empty for a pipe, and the exit status is
  // still 0.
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

// Fetches the list anew on each call. With hosts "web" and "web-2", typing "web" picks the first
// because exactWins is set, while "we" fits both and gives the error that lists them.
Result<remoteHost> resolveHost(Context& ctx, std::string_view name) {
  auto list = fetchHosts(ctx);
  if (!list) return fail(list.error());
  const service::NameRules rules{
      .exactWins = true,
      .ambiguous =
          [](std::string_view typed, std::span<const std::string> matches) {
            std::string joined;
            for (size_t i = 0; i < matches.size(); ++i) joined += (i ? ", " : "") + matches[i];
            return Error(fmt::format("{} matches {}", quote(typed), joined));
          },
      .none =
          [](std::string_view typed) {
            return Error(
                fmt::format("no host named {} - run `vx host` to list them", quote(typed)));
          },
  };
  return service::resolveByName(
      *list, name, [](const remoteHost& h) { return h.DisplayName; }, rules);
}

Result<std::string> hostWSURL(std::string_view apiBase, std::string_view sessionPath) {
  return net::sessionURL(apiBase, sessionPath);
}

}  // namespace vx::hosts
