// vx status: who the token belongs to as the service confirms it, where it
// points, when it expires, whether this device's key is registered, and
// whether a newer build is out. The exit status says whether sign-in is usable.
#include <fmt/core.h>

#include "account/account.h"
#include "account/claims.h"
#include "base/json.h"
#include "base/version.h"
#include "cli/output.h"
#include "platform/platform.h"
#include "service/api.h"
#include "service/config.h"
#include "service/key.h"
#include "service/lists.h"
#include "update/state.h"
#include "update/version.h"

namespace vx::account {

namespace {

constexpr std::string_view kStatusUsageLine = "usage: vx status [--api URL]";

struct whoami {
  long long UserID = 0;
  std::string Email;
  std::string Name;
  std::string Org;
};

Result<whoami> fetchWhoami(Context& ctx) {
  json payload;
  if (auto r = service::authedJSON(ctx, "GET", "/api/vx/whoami", nullptr, &payload); !r) {
    return fail(r.error());
  }
  whoami w;
  if (payload.is_null()) return w;
  if (!payload.is_object()) return failf("the service's identity answer is not a JSON object");
  for (auto r : {readField(payload, "user_id", w.UserID), readField(payload, "email", w.Email),
                 readField(payload, "name", w.Name), readField(payload, "org", w.Org)}) {
    if (!r) return fail(r.error());
  }
  return w;
}

// One registered key of the account, as its fingerprint.
Result<std::string> keyFingerprintFromJSON(const json& v) {
  if (!v.is_object()) return failf("a key in the service's list is not a JSON object");
  std::string fingerprint;
  if (auto r = readField(v, "fingerprint", fingerprint); !r) return fail(r.error());
  return fingerprint;
}

// The fingerprints of the keys registered on the account.
Result<std::vector<std::string>> fetchKeyFingerprints(Context& ctx) {
  return service::fetchList(ctx, "/api/vx/ssh-keys", "key list", keyFingerprintFromJSON);
}

// `identityFailed` is true when the identity call failed (an expired token
// counts): the key list is then not asked for.
std::string sshKeyStatus(Context& ctx, bool identityFailed) {
  std::string fingerprint = service::localKeyFingerprint(ctx.env);
  if (fingerprint.empty()) {
    if (platform::fileExists(service::keyPath(ctx.env))) {
      return "public half missing (rebuilt on first `vx ssh`)";
    }
    return "none yet (created on first `vx ssh`)";
  }
  if (identityFailed) return fingerprint + " (registration unknown)";
  auto keys = fetchKeyFingerprints(ctx);
  if (!keys) return fingerprint + " (registration unknown)";
  for (const auto& k : *keys) {
    if (k == fingerprint) return "registered " + fingerprint;
  }
  return fingerprint + " (not registered - run `vx ssh <workspace>`)";
}

std::string versionStatus(Context& ctx) {
  std::string v(currentVersion());
  update::updateState state = update::loadUpdateState(ctx.env);
  if (state.Latest.empty() || state.API != service::apiBase(ctx.env)) return v;
  auto self = update::selfHash(ctx);
  if (!self) return v;
  if (*self == state.Latest) return v + ", up to date";
  if (update::newerVersion(state.LatestVersion, v)) {
    return fmt::format("{}, {} is available (run `vx update`)", v, state.LatestVersion);
  }
  return v + ", an update is available (run `vx update`)";
}

}  // namespace

Result<int> cmdStatus(Context& ctx, const Args& args) {
  if (args.size() % 2 != 0) return failf("{}", kStatusUsageLine);
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--api") return failf("{}", kStatusUsageLine);
    // Every later lookup of the API base in this process sees the override.
    ctx.env.set("VX_API_URL", args[i + 1]);
  }

  std::string token = service::bearerToken(ctx.env);
  if (token.empty()) {
    ctx.out << "Not logged in. Run `vx login`.\n";
    return 1;
  }
  auto claims = parseTokenClaims(token);
  if (!claims) {
    ctx.out << fmt::format("Stored token is unreadable ({}). Run `vx login`.\n", claims.error());
    return 1;
  }

  TimePoint now = ctx.now();
  auto expiry = claims->expiresAt();
  bool expired = expiry && now > *expiry;
  // An expired token is not sent anywhere: the answer is known.
  Result<whoami> who = expired ? Result<whoami>(fail(Error("token expired"))) : fetchWhoami(ctx);

  bool rejected = !who && who.error().is(ErrorKind::notAuthorized);
  // The identity, the token's subject and the service's error messages are
  // free text from the service: one clean line each, wherever the report goes.
  using cli::cleanLine;
  if (expired) {
    ctx.out << "Session expired. Run `vx login`.\n";
  } else if (who && !who->Name.empty()) {
    ctx.out << fmt::format("Logged in as {} <{}>\n", cleanLine(who->Name), cleanLine(who->Email));
  } else if (who) {
    ctx.out << fmt::format("Logged in as {}\n", cleanLine(who->Email));
  } else if (rejected) {
    ctx.out << "Token rejected by the server. Run `vx login`.\n";
  } else {
    ctx.out << fmt::format("Local token for user {}, unconfirmed: {}\n",
                           cleanLine(formatSub(claims->Sub)), cleanLine(who.error().message()));
  }
  if (who && !who->Org.empty()) ctx.out << fmt::format("Org:        {}\n", cleanLine(who->Org));
  ctx.out << fmt::format("API:        {}\n", service::apiBase(ctx.env));
  if (expiry) {
    ctx.out << fmt::format("Token:      {}\n", describeExpiry(*expiry, now));
  } else {
    ctx.out << "Token:      no expiry claim\n";
  }
  ctx.out << fmt::format("SSH key:    {}\n", sshKeyStatus(ctx, !who));
  ctx.out << fmt::format("Version:    {}\n", versionStatus(ctx));
  return expired || rejected ? 1 : 0;
}

namespace {
constexpr cli::HelpEntry kStatusHelp[] = {
    {"status [--api URL]", "Show who you are signed in as and token expiry."},
};
constexpr std::string_view kStatusUsage[] = {kStatusUsageLine};
constexpr cli::FlagSpec kStatusFlags[] = {{"--api", "URL"}};
}  // namespace

constexpr cli::Command kStatusCommand{
    .word = "status",
    .help = kStatusHelp,
    .usage = kStatusUsage,
    .flags = kStatusFlags,
    .handler = cmdStatus,
};

}  // namespace vx::account
