// Cluster passes: the file cache, the request to the service and the
// ExecCredential line that kubectl reads from vx kube token. kubectl starts
// this command for every request it makes, so the cached path reads two small
// files and does no more.
#include <algorithm>

#include <fmt/core.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "kube/internal.h"
#include "kube/sha256.h"
#include "platform/platform.h"
#include "service/api.h"
#include "service/config.h"

namespace vx::kube {

namespace {

// A pass is used only while it stays valid this long: kubectl may still be
// sending requests with it after this process has answered.
constexpr auto kPassMargin = std::chrono::seconds(60);

// Days since 1970-01-01 to a civil date (proleptic Gregorian), for any 64-bit day count.
struct CivilDate {
  long long year;
  unsigned month, day;
};
CivilDate civilFromDays(long long z) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = (long long)yoe + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// The instants an RFC 3339 time can name, its year having four digits:
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since the epoch.
constexpr long long kFirstSecond = -62135596800;
constexpr long long kLastSecond = 253402300799;

// RFC 3339 in UTC without a fraction: the milliseconds are cut, not rounded.
// kubectl reads no other year than four digits, so an expiry outside those
// years is written as the nearest of those two instants; the pass is kept
// as it came.
std::string expiryText(long long millis) {
  long long secs = std::clamp(floorDiv(millis, 1000), kFirstSecond, kLastSecond);
  long long days = floorDiv(secs, 86400);
  long long rest = secs - days * 86400;
  CivilDate d = civilFromDays(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", d.year, d.month, d.day,
                     rest / 3600, rest % 3600 / 60, rest % 60);
}

Result<kubePass> passFromJSON(const json& v) {
  kubePass p;
  if (!v.is_object()) return failf("the cluster pass is not a JSON object");
  if (auto r = readField(v, "token", p.Token); !r) return fail(r.error());
  if (auto r = readField(v, "expiresAt", p.ExpiresAt); !r) return fail(r.error());
  return p;
}

std::string passToJSON(const kubePass& p) {
  ojson o = ojson::object();
  o["token"] = p.Token;
  o["expiresAt"] = p.ExpiresAt;
  return encodeJSON(o);
}

}  // namespace

std::string kubePassDir(const Env& env) {
  return service::kubeCacheDir(env);
}

std::string kubePassPath(const Env& env, std::string_view clusterID) {
  std::string key = service::apiBase(env) + "\n" + service::bearerToken(env) + "\n";
  key += clusterID;
  auto digest = sha256(key);
  std::string name = hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
  return platform::joinPath({kubePassDir(env), name + ".json"});
}

std::optional<kubePass> cachedKubePass(const Env& env, std::string_view clusterID, TimePoint now) {
  auto text = platform::readFile(kubePassPath(env, clusterID));
  if (!text) return std::nullopt;
  auto v = parseJSON(*text);
  if (!v) return std::nullopt;
  auto pass = passFromJSON(*v);
  if (!pass || pass->Token.empty()) return std::nullopt;
  auto nowMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto margin = std::chrono::duration_cast<std::chrono::milliseconds>(kPassMargin).count();
  if (!(nowMillis + margin < pass->ExpiresAt)) return std::nullopt;
  return *pass;
}

Result<kubePass> kubePassFor(Context& ctx, std::string_view clusterID) {
  if (auto cached = cachedKubePass(ctx.env, clusterID, ctx.now())) return *cached;
  std::string path = "/api/vx/kube/clusters/" + service::escapePathSegment(clusterID) + "/pass";
  json payload;
  if (auto r = service::authedJSON(ctx, "POST", path, nullptr, &payload); !r) {
    if (r.error().is(ErrorKind::notAuthorized)) return failf("not signed in - run `vx login`");
    return fail(r.error());
  }
  kubePass pass;
  if (!payload.is_null()) {
    auto decoded = passFromJSON(payload);
    if (!decoded)
      return fail(wrapf(decoded.error(), "the service's cluster pass: {}", decoded.error()));
    pass = *decoded;
  }
  if (auto r = platform::savePrivateFile(kubePassPath(ctx.env, clusterID), passToJSON(pass)); !r) {
    ctx.err << fmt::format("vx: could not cache the cluster pass: {}\n", r.error());
  }
  return pass;
}

std::string execCredential(const kubePass& pass) {
  ojson status = ojson::object();
  status["token"] = pass.Token;
  status["expirationTimestamp"] = expiryText(pass.ExpiresAt);
  ojson doc = ojson::object();
  doc["apiVersion"] = "client.authentication.k8s.io/v1";
  doc["kind"] = "ExecCredential";
  doc["status"] = std::move(status);
  return encodeJSON(doc);
}

Result<int> cmdKubeToken(Context& ctx, std::string_view clusterID) {
  auto pass = kubePassFor(ctx, clusterID);
  if (!pass) return fail(pass.error());
  ctx.out << execCredential(*pass) << '\n';
  return 0;
}

namespace {
Result<int> runKubeToken(Context& ctx, const Args& args) {
  auto id = kubeSubject(args);
  if (!id) return fail(id.error());
  return cmdKubeToken(ctx, *id);
}

constexpr cli::HelpEntry kKubeTokenHelp[] = {
    {"kube token <cluster-id>", "Print a cluster pass (kubectl calls this)."}};
}  // namespace

// kubectl runs this for every request and reads its output as a credential:
// no update check, no expiry warning, nothing on either stream but the answer.
constexpr cli::Command kKubeTokenCommand{
    .word = "kube",
    .subword = "token",
    .help = kKubeTokenHelp,
    .usage = kKubeUsages,
    .updateCheck = false,
    .handler = runKubeToken,
};

}  // namespace vx::kube
