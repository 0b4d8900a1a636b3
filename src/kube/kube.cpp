// vx kube.
#include "kube/kube.h"

namespace vx::kube {

Result<int> cmdKube(Context&, const Args&) {
  return failf("kube: not built yet");
}

}  // namespace vx::kube
