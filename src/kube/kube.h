// Kubernetes clusters: the cluster records and list that other commands read
// (completion), and the vx kube commands. What the commands share inside the
// kube folder is in kube/internal.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/command.h"

namespace vx::kube {

// One way of reaching a cluster: the kubeconfig entry name, the server
// address and the CA certificate (PEM, empty when the system's roots apply).
struct kubeRoute {
  std::string Name;
  std::string Server;
  std::string CA;
};

// One cluster as the service lists it.
struct kubeCluster {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Status;
  std::string MaintenanceNote;
  std::string APIURL;
  std::string CACert;
  std::string ProxyURL;
  std::string Role;
  std::string Sharing;
  std::vector<std::string> Namespaces;

  // Shared between customers (the user gets some namespaces on it).
  bool shared() const { return Sharing == "shared"; }
  // The kubeconfig name of the main route's cluster, user and context.
  std::string entry() const { return "vxks-" + Name; }
  // `ns` when the cluster lists no namespaces or lists it; else the first one.
  std::string namespaceFor(std::string_view ns) const;
  // Through the proxy first when there is one, then straight to the API server.
  std::vector<kubeRoute> routes() const;
};

Result<std::vector<kubeCluster>> fetchClusters(Context& ctx);

// `vx kube` lists; its other forms are commands of two words.
extern const cli::Command kKubeCommand;
extern const cli::Command kKubeLoginCommand;
extern const cli::Command kKubeDoctorCommand;
extern const cli::Command kKubeTokenCommand;

}  // namespace vx::kube
