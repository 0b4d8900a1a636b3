// vx kube login: the cluster merged into the user's kubeconfig and made the
// current context.
#include <fmt/core.h>

#include "account/account.h"
#include "cli/output.h"
#include "kube/internal.h"
#include "kube/kubeconfig.h"
#include "platform/platform.h"

namespace vx::kube {

namespace {

// Heap a merge uses per byte of kubeconfig, as measured on a 1.26 MB file
// (about 20 MB at its peak), with room to spare.
constexpr std::size_t kHeapPerKubeconfigByte = 24;

}  // namespace

Result<int> cmdKubeLogin(Context& ctx, std::string_view name) {
  auto list = fetchClusters(ctx);
  if (!list) return fail(list.error());
  auto cluster = resolveCluster(name, *list);
  if (!cluster) return fail(cluster.error());

  std::string path = kubeconfigPath(ctx.env);
  std::string old;
  if (auto text = readKubeconfig(path)) {
    old = std::move(*text);
    // The merge holds the file as two trees and the written text; a large
    // file's are worth their heap taken at once.
    platform::reserveHeap(old.size() * kHeapPerKubeconfigByte);
  } else if (!text.error().is(ErrorKind::notFound)) {
    return failf("could not read {}: {}", path, text.error());
  }
  std::string ns;
  auto merged = mergeKubeconfig(old, *cluster, &ns);
  if (!merged) return failf("{} was left unchanged: {}", path, merged.error());
  if (auto r = platform::savePrivateFile(path, *merged); !r)
    return failf("could not write {}: {}", path, r.error());

  // The context name carries the cluster's name as the service sent it.
  std::string entry = cli::cleanOnTerminal(ctx, ctx.out, cluster->entry());
  std::string out =
      fmt::format("Context {} is set in {}. kubectl and oc will use it now.\n", entry, path);
  if (!cluster->ProxyURL.empty()) {
    out += fmt::format("It runs through Orvanta. {}{} goes straight to the cluster.\n", entry,
                       ".direct");
  }
  if (cluster->shared()) {
    std::string names;
    for (size_t i = 0; i < cluster->Namespaces.size(); ++i) {
      names += (i > 0 ? ", " : "") + cluster->Namespaces[i];
    }
    out +=
        fmt::format("It starts in namespace {}. Your namespaces: {}. Use -n to work in another.\n",
                    cli::safeLabel(ns), cli::safeLabel(names));
  }
  ctx.out << out;
  return 0;
}

namespace {
Result<int> runKubeLogin(Context& ctx, const Args& args) {
  auto name = kubeSubject(args);
  if (!name) return fail(name.error());
  account::warnIfTokenExpiring(ctx);
  return cmdKubeLogin(ctx, *name);
}

constexpr cli::HelpEntry kKubeLoginHelp[] = {
    {"kube login <cluster>", "Add one to your kubeconfig and switch to it."}};
}  // namespace

constexpr cli::Command kKubeLoginCommand{
    .word = "kube",
    .subword = "login",
    .help = kKubeLoginHelp,
    .usage = kKubeUsages,
    .expiryWarning = cli::ExpiryWarning::byHandler,
    .handler = runKubeLogin,
};

}  // namespace vx::kube
