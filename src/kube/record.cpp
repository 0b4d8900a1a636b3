// The cluster record as the service sends it, and what is derived from it:
// the kubeconfig entry names and routes, and the namespace a context starts in.
#include "base/json.h"
#include "kube/internal.h"

namespace vx::kube {

// An empty Namespaces list sets no limit, so the wish passes through, even when it is "".
// Otherwise the result is always a listed namespace: with team-a and team-b, "team-b" stays and
// "gone" becomes "team-a".
std::string kubeCluster::namespaceFor(std::string_view ns) const {
  if (Namespaces.empty()) return std::string(ns);
  for (const auto& n : Namespaces) {
    if (n == ns) return n;
  }
  return Namespaces.front();
}

// The main entry comes first. CACert travels only with APIURL, so the proxied route has an empty
// CA.
std::vector<kubeRoute> kubeCluster::routes() const {
  if (ProxyURL.empty()) return {{entry(), APIURL, CACert}};
  return {{entry(), ProxyURL, ""}, {entry() + ".direct", APIURL, CACert}};
}

Result<kubeCluster> clusterFromJSON(const json& v) {
  if (!v.is_object()) return failf("a cluster in the service's list is not a JSON object");
  kubeCluster c;
  // The braced list runs every readField before the loop looks at one, so the error returned is
  // the first in this order, and a partly filled record never leaves.
  for (auto r :
       {readField(v, "id", c.ID), readField(v, "name", c.Name), readField(v, "region", c.Region),
        readField(v, "status", c.Status), readField(v, "maintenance_note", c.MaintenanceNote),
        readField(v, "api_url", c.APIURL), readField(v, "ca_cert", c.CACert),
        readField(v, "proxy_url", c.ProxyURL), readField(v, "role", c.Role),
        readField(v, "sharing", c.Sharing), readField(v, "namespaces", c.Namespaces)}) {
    if (!r) return fail(r.error());
  }
  return c;
}

ojson clusterToJSON(const kubeCluster& c) {
  // Empty fields are written too, under the same keys that clusterFromJSON reads.
  ojson o = ojson::object();
  o["id"] = c.ID;
  o["name"] = c.Name;
  o["region"] = c.Region;
  o["status"] = c.Status;
  o["maintenance_note"] = c.MaintenanceNote;
  o["api_url"] = c.APIURL;
  o["ca_cert"] = c.CACert;
  o["proxy_url"] = c.ProxyURL;
  o["role"] = c.Role;
  o["sharing"] = c.Sharing;
  o["namespaces"] = c.Namespaces;
  return o;
}

}  // namespace vx::kube
