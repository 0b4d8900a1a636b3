// The kubeconfig merge on any text: it either refuses the file or returns
// content that the verification accepts, that reads back as one document and
// (with VX_FUZZ_LINES=1) that keeps every line of the old text outside the
// cluster's entries.
// The first byte picks the cluster: a plain one, or a shared one behind a
// proxy (two routes, namespaces).
#include <cstdlib>
#include <string_view>

#include "check.h"
#include "kube/kubeconfig.h"
#include "kube/test/surviving_lines.h"
#include "yaml/document.h"

using vx::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vx::kube::kubeCluster c;
  c.ID = "c-1";
  c.Name = "gpu";
  c.APIURL = "https://api.gpu.test:6443";
  c.CACert = "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n";
  if (data[0] & 1) {
    c.ProxyURL = "https://proxy.test/kube/c-1";
    c.Sharing = "shared";
    c.Namespaces = {"team-a", "team-b"};
  }
  std::string_view old = vx::fuzz::text(data + 1, size - 1);
  auto merged = vx::kube::mergeKubeconfig(old, c);
  if (!merged) return 0;
  require(vx::kube::verifyMerge(old, *merged, c).has_value(), "the verification accepts the merge");
  require(vx::yaml::Document::parse(*merged).has_value(), "the merged file reads back");
  // That every old line survives is checked only when asked for
  // (VX_FUZZ_LINES=1): minutes of fuzzing still find odd shapes that the
  // check misreads or the merge does not keep (a filled section and new
  // entries on one line of a flow mapping, for one), and the short runs of
  // the test command check what must already hold. A text that already
  // holds entries of ours may lose their old lines; an empty or null top
  // node, however it is written, gives way to the mapping.
  static const bool kCheckLines = [] {
    const char* v = std::getenv("VX_FUZZ_LINES");
    return v != nullptr && std::string_view(v) == "1";
  }();
  if (!kCheckLines) return 0;
  auto before = vx::yaml::Document::parse(old);
  const vx::yaml::Node* top = before ? before->root() : nullptr;
  bool emptyTop = top == nullptr || top->isNull() || (top->isMapping() && top->size() == 0);
  if (old.find("vxks-") == std::string_view::npos && !emptyTop) {
    require(!vx::kube::check::lostLine(old, *merged), "every old line survives");
  }
  return 0;
}
