// What the vx kube commands share inside the kube folder: the record codec and
// the choice of a cluster by name, the kubeconfig file, cluster passes, the
// grammar's usage errors and the handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"
#include "kube/kube.h"

namespace vx::kube {

// Decodes one record; missing keys stay empty, wrong types are errors.
Result<kubeCluster> clusterFromJSON(const json& v);
// The record with every key, in the service's key order.
ojson clusterToJSON(const kubeCluster& c);

// The cluster `typed` names: an exact name first, else the only name that
// begins with it. The errors are worded for the user.
Result<kubeCluster> resolveCluster(std::string_view typed, const std::vector<kubeCluster>& list);

// The kubeconfig to edit: the first existing file of KUBECONFIG, else its last
// entry, else ~/.kube/config.
std::string kubeconfigPath(const Env& env);
// The kubeconfig's text, read no further than one byte past 64 MiB: the
// merge and the lookups refuse a longer text ("it is larger than 64 MiB")
// without it ever being held whole.
Result<std::string> readKubeconfig(const std::string& path);
// The namespace of the named context in kubeconfig text; "" when there is none
// or the text does not parse.
std::string kubeconfigNamespace(std::string_view text, std::string_view context);

// A cluster pass: the bearer token kubectl presents, and when it stops being
// valid (milliseconds since the epoch).
struct kubePass {
  std::string Token;
  long long ExpiresAt = 0;
};
std::string kubePassDir(const Env& env);
// The cache file of the pass for one API base, bearer token and cluster.
std::string kubePassPath(const Env& env, std::string_view clusterID);
// A usable cached pass: one that is still valid a minute after `now`.
std::optional<kubePass> cachedKubePass(const Env& env, std::string_view clusterID, TimePoint now);
// A usable pass from the cache, else a fresh one from the service (cached).
Result<kubePass> kubePassFor(Context& ctx, std::string_view clusterID);
// The ExecCredential line kubectl reads (without the line feed).
std::string execCredential(const kubePass& pass);

// vx kube's usage errors: its forms, and a format where no list is printed.
inline constexpr std::string_view kKubeUsage =
    "usage: vx kube [ls | login <cluster> | doctor <cluster> | token <cluster-id>]";
inline constexpr std::string_view kKubeFormatUsage = "usage: vx kube [ls] -o json|yaml|name";
inline constexpr std::string_view kKubeUsages[] = {kKubeUsage, kKubeFormatUsage};

// The one argument of `vx kube login|doctor|token` (the arguments after those
// two words), checked by vx kube's grammar: no format, exactly one word.
Result<std::string> kubeSubject(const Args& args);

Result<int> cmdKube(Context& ctx, const Args& args);
Result<int> cmdKubeList(Context& ctx, std::string_view format);
Result<int> cmdKubeLogin(Context& ctx, std::string_view name);
Result<int> cmdKubeToken(Context& ctx, std::string_view clusterID);
Result<int> cmdKubeDoctor(Context& ctx, std::string_view name);

}  // namespace vx::kube
