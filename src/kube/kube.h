// Kubernetes clusters: the list, the kubeconfig merge, cluster login and the
// exec credential kubectl asks for.
#pragma once

#include "base/context.h"

namespace vx::kube {

Result<int> cmdKube(Context& ctx, const Args& args);

}  // namespace vx::kube
