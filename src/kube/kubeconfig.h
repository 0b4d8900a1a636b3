// The kubeconfig merge: one cluster's entries put into the user's file, the
// rest of the file kept as it was, and a check by decoding that nothing else
// changed. Pure functions over text, so that tests and the fuzz target can
// drive them without files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/internal.h"

namespace vx::kube {

// The text of the refusal when the edit would reach beyond the cluster's entries.
extern const std::string_view kUnsafeEdit;

// The new file content with the cluster's entries created or updated and its
// main context made current; or the reason the file cannot be merged safely
// (a text over 64 MiB among them). The work is linear in the text. When
// `mainNamespace` is given it receives the namespace of the main context as
// the new content holds it, so that no caller reads the text again.
Result<std::string> mergeKubeconfig(std::string_view old, const kubeCluster& cluster,
                                    std::string* mainNamespace = nullptr);

// Decodes both texts and refuses any difference outside the cluster's
// entries, a missing or extra entry of the cluster, or a current context
// other than the cluster's main one.
Result<> verifyMerge(std::string_view old, std::string_view merged, const kubeCluster& cluster);

// The server address of the cluster's main entry ("vxks-" + name, never the
// ".direct" one) in kubeconfig text: the first entry of that name decides;
// "" when it lacks one or the text does not parse.
std::string kubeconfigServer(std::string_view text, std::string_view name);

}  // namespace vx::kube
