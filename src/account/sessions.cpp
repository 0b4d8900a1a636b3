// vx sessions: the signed-in devices of the account, and signing one out.
// Signing out this very device also removes the local token, which is dead.
#include "account/sessions.h"

#include <fmt/core.h>

#include "account/account.h"
#include "account/claims.h"
#include "base/columns.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/output.h"
#include "platform/platform.h"
#include "service/api.h"
#include "service/config.h"
#include "service/lists.h"

namespace vx::account {

namespace {

constexpr std::string_view kListUsage = "usage: vx sessions [-o json|yaml|name]";
constexpr std::string_view kRevokeUsage = "usage: vx sessions revoke <id>";
constexpr std::string_view kSessionsUsageLine =
    "usage: vx sessions [-o json|yaml|name | revoke <id>]";
// Counted in bytes and used for display only: the DELETE request and the -o outputs carry the
// whole ID.
constexpr size_t kShortIDBytes = 8;

// The short form of an identifier, as the table and the messages show it: on
// one clean line, since the identifier is the service's text.
std::string shortID(std::string_view id) {
  // substr stops at the end of the text, so an ID shorter than eight bytes is shown whole and an
  // empty one stays empty.
  return cli::cleanLine(id.substr(0, kShortIDBytes));
}

// A time field: RFC 3339 text, or null/absent for unknown.
Result<> readTime(const json& obj, const char* key, std::optional<TimePoint>& out,
                  std::optional<std::string>& raw) {
  auto it = obj.find(key);
  // Success with both outputs left unset, so a missing time is not an error: the table shows it as
  // "-" and sessionToJSON writes null.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return failf("field {} is not a time", quote(key));
  auto t = parseRFC3339(it->get<std::string>());
  if (!t) return failf("parsing time {}: not RFC 3339", quote(it->get<std::string>()));
  // Both outputs are set only after the text has parsed, so a caller finds either the time and its
  // raw text or neither.
  out = *t;
  raw = it->get<std::string>();
  return {};
}

// The zero time (and anything before 1678) reads as unknown.
bool known(const std::optional<TimePoint>& t) {
  // The test for a value comes first, because dereferencing an empty optional is undefined.
  return t && !isZeroTime(*t);
}

// Listing and signing out both get their sessions here, so an entry that sessionFromJSON refuses
// is worded alike in both.
Result<std::vector<cliSession>> fetchSessions(Context& ctx) {
  return service::fetchList(ctx, "/api/vx/sessions", "session list", sessionFromJSON);
}

// With a format, the records go out and the function returns before the empty-list message and the
// legend. Those two go to ctx.err in the table form, so redirected output holds nothing but the
// table.
Result<int> listSessions(Context& ctx, const std::string& format) {
  auto list = fetchSessions(ctx);
  if (!list) return fail(list.error());
  if (!format.empty()) {
    // The name output gives the full ID rather than the short form, so a script can pass it to `vx
    // sessions revoke` without risking an ambiguous prefix.
    auto name = [&](const cliSession& s) { return cli::cleanOnTerminal(ctx, ctx.out, s.ID); };
    if (auto r = cli::writeRecords(ctx.out, format, *list, sessionToJSON, name); !r)
      return fail(r.error());
    return 0;
  }
  if (list->empty()) {
    ctx.err << "No signed-in devices.\n";
    return 0;
  }
  // The clock is read once, so the ages and expiries of all rows are measured from the same
  // moment.
  TimePoint now = ctx.now();
  ColumnWriter table;
  table.write("ID\tDEVICE\tSIGNED IN\tLAST USED\tEXPIRES\n");
  for (const auto& s : *list) {
    // The " *" mark shares the ID column, since no tab stands before it. The tabs here must match
    // the five headings above.
    table.write(fmt::format("{}{}\t{}\t{}\t{}\t{}\n", shortID(s.ID), s.Current ? " *" : "",
                            cli::safeLabel(s.Label), ago(s.SignedInAt, now), ago(s.LastUsedAt, now),
                            until(s.ExpiresAt, now)));
  }
  // The stream is flushed before the legend goes to ctx.err, which keeps the table above it when
  // both reach one terminal.
  ctx.out << table.flush() << std::flush;
  ctx.err << "* this device. `vx sessions revoke <id>` signs one device out; `vx logout` signs "
             "out all of them.\n";
  return 0;
}

// Keeps the session as it was listed before the DELETE, because the messages printed afterwards
// still need its ID, label and Current flag.
struct SignOutResult {
  cliSession session;
  std::optional<Error> tokenErr;  // the local token of this device could not be removed
};

// Resolves the typed prefix against a fresh list, deletes on the service, and only then touches
// the local token. A failed request therefore leaves this device's token file in place.
Result<SignOutResult> signOutSession(Context& ctx, std::string_view typed) {
  auto list = fetchSessions(ctx);
  if (!list) return fail(list.error());
  auto s = resolveSession(*list, typed);
  if (!s) return fail(s.error());
  // The ID is the service's text, so it is escaped: a slash inside it would otherwise change the
  // path of the request.
  std::string path = "/api/vx/sessions/" + service::escapePathSegment(s->ID);
  if (auto r = service::authedJSON(ctx, "DELETE", path); !r) {
    return fail(wrapf(r.error(), "could not sign out {}: {}", shortID(s->ID), r.error()));
  }
  SignOutResult out{*s, std::nullopt};
  if (s->Current) {
    // A failed removal is recorded instead of returned, because the service has already signed the
    // device out and reporting a failed sign-out would be wrong.
    if (auto r = platform::removeFile(service::tokenPath(ctx.env)); !r) out.tokenErr = r.error();
  }
  return out;
}

// Returns 0 once the service has accepted the sign-out, even if the local token file could not be
// removed; that case only adds a message.
Result<int> revokeSession(Context& ctx, std::string_view typed) {
  auto r = signOutSession(ctx, typed);
  if (!r) return fail(r.error());
  ctx.out << fmt::format("Signed out {} ({}).\n", shortID(r->session.ID),
                         cli::safeLabel(r->session.Label));
  if (!r->session.Current) return 0;
  if (r->tokenErr) {
    // Pushes out the "Signed out" line first, so the message on ctx.err follows it on a shared
    // terminal.
    ctx.out.flush();
    ctx.err << fmt::format("vx: that was this device, but {} could not be removed: {}\n",
                           service::tokenPath(ctx.env), *r->tokenErr);
  } else {
    ctx.out << "That was this device, so the local token is removed too. Run `vx login` to sign "
               "back in.\n";
  }
  return 0;
}

}  // namespace

Result<cliSession> sessionFromJSON(const json& v) {
  if (!v.is_object()) return failf("a session in the service's list is not a JSON object");
  cliSession s;
  // All six reads run before the first result is checked. The first error in this order is
  // returned and the half-filled session is dropped.
  for (auto r : {readField(v, "id", s.ID), readField(v, "label", s.Label),
                 readTime(v, "signed_in_at", s.SignedInAt, s.rawSignedInAt),
                 readTime(v, "last_used_at", s.LastUsedAt, s.rawLastUsedAt),
                 readTime(v, "expires_at", s.ExpiresAt, s.rawExpiresAt),
                 readField(v, "current", s.Current)}) {
    if (!r) return fail(r.error());
  }
  return s;
}

ojson sessionToJSON(const cliSession& s) {
  ojson o = ojson::object();
  o["id"] = s.ID;
  o["label"] = s.Label;
  // A default-constructed ojson is null, so an unknown time keeps its key with a null value. Known
  // times are written from the raw text, not formatted again from the parsed time.
  auto raw = [](const std::optional<std::string>& t) { return t ? ojson(*t) : ojson(); };
  o["signed_in_at"] = raw(s.rawSignedInAt);
  o["last_used_at"] = raw(s.rawLastUsedAt);
  o["expires_at"] = raw(s.rawExpiresAt);
  o["current"] = s.Current;
  return o;
}

Result<cliSession> resolveSession(const std::vector<cliSession>& list, std::string_view typed) {
  std::string want = toLower(trimSpace(typed));
  // An empty prefix would begin every ID, so it is refused before any matching.
  if (want.empty()) return failf("no session id given");
  // No preference for an exact match: ids are random and typed as prefixes.
  const service::NameRules rules{
      .exactWins = false,
      .ambiguous =
          [](std::string_view lowered, std::span<const std::string> matches) {
            return Error(fmt::format("{} matches {} devices; give more of the id", quote(lowered),
                                     matches.size()));
          },
      .none =
          [](std::string_view lowered) {
            return Error(
                fmt::format("no signed-in device matches {} (see `vx sessions`)", quote(lowered)));
          },
  };
  // Only the compared key is lowered; the session returned keeps its ID as the service wrote it,
  // which the DELETE path needs. With IDs ab12 and ab34, "AB1" finds the first, while "ab" matches
  // two devices and fails.
  return service::resolveByName(
      list, want, [](const cliSession& s) { return toLower(s.ID); }, rules);
}

std::string ago(const std::optional<TimePoint>& t, TimePoint now) {
  if (!known(t)) return "-";
  // humanizeUntil ignores the sign, so a time three hours ahead of this machine's clock still
  // reads "3 hours ago".
  return humanizeUntil(timeBetween(*t, now)) + " ago";
}

std::string until(const std::optional<TimePoint>& t, TimePoint now) {
  if (!known(t)) return "-";
  // Must come before the wording below, which drops the sign: an expiry three hours past would
  // otherwise read "in 3 hours". A time equal to now is not yet expired.
  if (now > *t) return "expired";
  return "in " + humanizeUntil(timeBetween(now, *t));
}

Result<int> cmdSessions(Context& ctx, const Args& args) {
  auto flag = cli::takeOutputFlag(args);
  if (!flag) return fail(flag.error());
  const Args& rest = flag->rest;
  // The output flag belongs to the plain listing, so `vx sessions -o json revoke x` is refused
  // instead of signing out with the flag ignored.
  if (!flag->format.empty() && !rest.empty()) return failf("{}", kListUsage);
  if (rest.empty()) return listSessions(ctx, flag->format);
  if (rest[0] == "revoke" || rest[0] == "rm") {
    // The count includes the word "revoke" itself, so exactly one ID is accepted and a second one
    // is not silently skipped.
    if (rest.size() != 2) return failf("{}", kRevokeUsage);
    return revokeSession(ctx, rest[1]);
  }
  return failf("{}", kSessionsUsageLine);
}

namespace {
constexpr cli::HelpEntry kSessionsHelp[] = {
    {"sessions [-o json|yaml|name]", "List the devices signed in to the CLI."},
    {"sessions revoke <id>", "Sign one device out."},
};
// These are the same constants cmdSessions fails with, so the declared usage and the error
// messages stay in step.
constexpr std::string_view kSessionsUsage[] = {kListUsage, kRevokeUsage, kSessionsUsageLine};
constexpr cli::FlagSpec kSessionsFlags[] = {cli::kOutputFlag};
}  // namespace

constexpr cli::Command kSessionsCommand{
    .word = "sessions",
    .help = kSessionsHelp,
    .usage = kSessionsUsage,
    .flags = kSessionsFlags,
    .handler = cmdSessions,
};

}  // namespace vx::account
