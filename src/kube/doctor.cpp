// vx kube doctor: why a cluster does not connect. The runner, its report
// lines and the checks on this machine (sign-in, the cluster, the search path,
// the kubeconfig, the pass); the probes of the API server are in probe.cpp.
#include "kube/doctor.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "account/account.h"
#include "base/timefmt.h"
#include "cli/output.h"
#include "kube/kubeconfig.h"
#include "platform/platform.h"
#include "service/config.h"

namespace vx::kube {

std::string reportLine(bool ok, std::string_view name, std::string_view detail) {
  return fmt::format("{}  {:<12} {}\n", ok ? "ok  " : "FAIL", name, detail);
}

std::string localClock(long long millis) {
  long long secs = floorDiv(millis, 1000);
  if (auto tm = localTime(std::time_t(secs))) {
    return fmt::format("{:02d}:{:02d}", tm->tm_hour, tm->tm_min);
  }
  // Beyond what the system's calendar holds: the clock time in UTC.
  long long rest = secs - floorDiv(secs, 86400) * 86400;
  return fmt::format("{:02d}:{:02d}", rest / 3600, rest % 3600 / 60);
}

kubeDoctor::kubeDoctor(Context& ctx)
    : ctx_(ctx),
      progress_(ctx.out, ctx.err, ctx.stdoutIsTerminal),
      work_(ctx.with(ctx.out, progress_.err())) {}

kubeDoctor::~kubeDoctor() = default;

void kubeDoctor::begin(std::string_view name) {
  progress_.begin(name);
}

void kubeDoctor::report(bool ok, std::string_view name, std::string_view detail) {
  if (!ok) failed_ = true;
  progress_.line(reportLine(ok, name, detail));
}

void kubeDoctor::run(std::string_view name) {
  begin("sign-in");
  auto list = fetchClusters(work_);
  if (!list) {
    report(false, "sign-in", list.error().message());
    return;
  }
  report(true, "sign-in", service::apiBase(ctx_.env));

  auto found = resolveCluster(name, *list);
  if (!found) {
    // The text may list the service's cluster names ("%q matches %s").
    report(false, "cluster", cli::cleanOnTerminal(ctx_, ctx_.out, found.error().message()));
    return;
  }
  const kubeCluster& cluster = *found;
  // Role and status are shown as the service words them, cleaned only where a
  // terminal would act on control characters in them.
  bool usable = cluster.Status == "active" || cluster.Status == "maintenance";
  report(usable, "cluster",
         fmt::format("{}: role {}, {}", cli::safeLabel(cluster.Name),
                     cli::cleanOnTerminal(ctx_, ctx_.out, cluster.Role),
                     cli::cleanOnTerminal(ctx_, ctx_.out, cluster.Status)));

  const kubeRoute route = cluster.routes().front();
  const bool viaProxy = !cluster.ProxyURL.empty();
  const std::string kubeconfigNs = checkLocal(route, cluster);

  auto client = kubeDoctorClient(ctx_, route);
  if (!client) {
    report(false, "address", client.error().message());
    return;
  }

  std::string token;
  if (viaProxy) {
    // The proxy wants the pass even for the address probe.
    auto pass = checkPass(cluster);
    if (!pass) return;
    token = *pass;
  }
  if (!checkAddress(*client, route, viaProxy, token)) return;
  if (!viaProxy) {
    auto pass = checkPass(cluster);
    if (!pass) return;
    token = *pass;
  }
  if (!checkIdentity(*client, route, token)) return;
  checkPermissions(*client, route, token, cluster, kubeconfigNs);
}

std::string kubeDoctor::checkLocal(const kubeRoute& route, const kubeCluster& cluster) {
  // kubectl starts the credential command by its bare name.
  if (!platform::lookPath("vx")) {
    report(false, "path", "vx is not on your PATH, so kubectl cannot call it");
  }

  // The names go into hints to copy; only a terminal needs them cleaned.
  const std::string name = cli::cleanOnTerminal(ctx_, ctx_.out, cluster.Name);
  const std::string entry = cli::cleanOnTerminal(ctx_, ctx_.out, route.Name);
  const std::string path = kubeconfigPath(ctx_.env);
  const std::string text = readKubeconfig(path).value_or(std::string());
  const std::string server = kubeconfigServer(text, cluster.Name);
  const std::string ns = kubeconfigNamespace(text, route.Name);
  if (server == route.Server) {
    if (!cluster.shared()) {
      report(true, "kubeconfig", path);
      return ns;
    }
    bool mine = false;
    for (const auto& n : cluster.Namespaces) mine |= !ns.empty() && n == ns;
    if (!mine) {
      report(false, "kubeconfig",
             fmt::format("{} starts in {}, which is not one of your namespaces - run `vx kube "
                         "login {}`",
                         entry, cli::safeLabel(ns.empty() ? "default" : ns), name));
      return ns;
    }
    report(true, "kubeconfig", fmt::format("{}, namespace {}", path, cli::safeLabel(ns)));
    return ns;
  }
  if (!server.empty()) {
    report(false, "kubeconfig",
           fmt::format("{} points it at {} - run `vx kube login {}`", path, cli::safeLabel(server),
                       name));
    return ns;
  }
  report(false, "kubeconfig",
         fmt::format("{} has no entry for it - run `vx kube login {}`", path, name));
  return ns;
}

std::optional<std::string> kubeDoctor::checkPass(const kubeCluster& cluster) {
  begin("pass");
  auto pass = kubePassFor(work_, cluster.ID);
  if (!pass) {
    report(false, "pass", pass.error().message());
    return std::nullopt;
  }
  report(true, "pass", "valid until " + localClock(pass->ExpiresAt));
  return pass->Token;
}

Result<int> cmdKubeDoctor(Context& ctx, std::string_view name) {
  kubeDoctor doctor(ctx);
  doctor.run(name);
  return doctor.failed() ? 1 : 0;
}

namespace {
Result<int> runKubeDoctor(Context& ctx, const Args& args) {
  auto name = kubeSubject(args);
  if (!name) return fail(name.error());
  account::warnIfTokenExpiring(ctx);
  return cmdKubeDoctor(ctx, *name);
}

constexpr cli::HelpEntry kKubeDoctorHelp[] = {
    {"kube doctor <cluster>", "Find out why a cluster does not connect."}};
}  // namespace

constexpr cli::Command kKubeDoctorCommand{
    .word = "kube",
    .subword = "doctor",
    .help = kKubeDoctorHelp,
    .usage = kKubeUsages,
    .expiryWarning = cli::ExpiryWarning::byHandler,
    .handler = runKubeDoctor,
};

}  // namespace vx::kube
