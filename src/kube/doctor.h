// vx kube doctor: the runner and its checks, from the local machine out to the
// cluster's API server. Internal to vx_kube; the wording helpers are pure so
// that tests can hold them to their exact text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kube/internal.h"
#include "kube/progress.h"
#include "net/http.h"

namespace vx::kube {

// One report line: the verdict ("ok  " or "FAIL"), two spaces, the check's name
// padded to twelve, one space, the detail, and a line feed.
std::string reportLine(bool ok, std::string_view name, std::string_view detail);

// What the service's proxy means by an HTTP status, in the user's words.
std::string explainProxyStatus(int status);
// What went wrong on the way to a server: a name that does not resolve, a
// certificate that is not the registered one, no answer, or no connection.
std::string explainDialError(const Error& e);
// The groups that come from Orvanta ("vxks:" or "vx:vxks:"), in order.
std::vector<std::string> orvantaGroups(const std::vector<std::string>& groups);
// A pass's expiry (milliseconds since the epoch) as local 24-hour "HH:MM".
std::string localClock(long long millis);

// The HTTP client of the probes: its own connections and settings, built for
// one route by the context's client factory (the route's CA alone when it has
// one, TLS 1.2 at least, proxies from the environment, a time limit per
// request, redirects handed back).
struct ProbeClient {
  std::shared_ptr<net::HttpClient> http;
};
Result<ProbeClient> kubeDoctorClient(const Context& ctx, const kubeRoute& route);

class kubeDoctor {
 public:
  explicit kubeDoctor(Context& ctx);
  ~kubeDoctor();
  kubeDoctor(const kubeDoctor&) = delete;
  kubeDoctor& operator=(const kubeDoctor&) = delete;

  void run(std::string_view name);
  bool failed() const { return failed_; }

  // Prints one check's line; a false `ok` marks the run as failed.
  void report(bool ok, std::string_view name, std::string_view detail);

  // The checks, in the order run calls them.
  // Returns the namespace the kubeconfig's entry for the cluster starts in
  // ("" for none), which the permission checks ask about.
  std::string checkLocal(const kubeRoute& route, const kubeCluster& cluster);
  // The pass's token, or none when the check failed.
  std::optional<std::string> checkPass(const kubeCluster& cluster);
  bool checkAddress(const ProbeClient& client, const kubeRoute& route, bool viaProxy,
                    const std::string& token);
  bool checkIdentity(const ProbeClient& client, const kubeRoute& route, const std::string& token);
  // "yes", "no" or "unknown"; prints nothing.
  std::string canI(const ProbeClient& client, const kubeRoute& route, const std::string& token,
                   std::string_view verb, std::string_view resource, std::string_view group,
                   std::string_view ns);
  void checkPermissions(const ProbeClient& client, const kubeRoute& route, const std::string& token,
                        const kubeCluster& cluster, std::string_view kubeconfigNs);

 private:
  // Shows `name` as the running check on a terminal until its line is reported.
  void begin(std::string_view name);

  Context& ctx_;
  CheckProgress progress_;
  // The context the checks run in: the command's, with standard error
  // going through the progress display.
  Context work_;
  bool failed_ = false;
};

}  // namespace vx::kube
