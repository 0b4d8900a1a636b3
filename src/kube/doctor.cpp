// vx kube doctor: why a cluster does not connect.
#include "kube/kube.h"

namespace vx::kube {

Result<int> cmdKubeDoctor(Context&, std::string_view) {
  return failf("vx kube doctor is not available in this build");
}

}  // namespace vx::kube
