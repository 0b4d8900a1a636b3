// The doctor's probes of a cluster's API server: is the address reachable
// with the registered certificate, who does the cluster take the user for,
// and what may the user do there. Each failure is put in words that say
// whether the network, the certificate, the service's proxy or the cluster is
// at fault.
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "cli/output.h"
#include "kube/doctor.h"

namespace vx::kube {

namespace {

// Each whole request (connect, TLS, sending, the answer) gets this long, so
// the network checks end even against a server that never answers.
constexpr auto kProbeLimit = std::chrono::seconds(10);

std::string bearer(const std::string& token) {
  return "Bearer " + token;
}

// Steps into an object member the way a typed decoder does: absent or null
// gives nothing, anything but an object is an error.
Result<const json*> member(const json* obj, std::string_view key) {
  if (obj == nullptr || obj->is_null()) return nullptr;
  if (!obj->is_object()) return failf("cannot decode the answer: {} is not an object", key);
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return nullptr;
  return &*it;
}

Result<const json*> object(const json* v, std::string_view what) {
  if (v != nullptr && !v->is_object())
    return failf("cannot decode the answer: {} is not an object", what);
  return v;
}

// The answer's status object; nothing when it has none.
Result<const json*> statusOf(const json& body) {
  auto root = object(body.is_null() ? nullptr : &body, "the answer");
  if (!root) return fail(root.error());
  auto status = member(*root, "status");
  if (!status) return fail(status.error());
  if (auto s = object(*status, "status"); !s) return fail(s.error());
  return *status;
}

struct UserInfo {
  std::string username;
  std::vector<std::string> groups;
};

Result<UserInfo> userInfoOf(const json& body) {
  UserInfo info;
  auto status = statusOf(body);
  if (!status) return fail(status.error());
  auto user = member(*status, "userInfo");
  if (!user) return fail(user.error());
  if (auto u = object(*user, "userInfo"); !u) return fail(u.error());
  if (*user == nullptr) return info;
  if (auto r = readField(**user, "username", info.username); !r) return fail(r.error());
  auto groups = member(*user, "groups");
  if (!groups) return fail(groups.error());
  if (*groups == nullptr) return info;
  if (!(*groups)->is_array()) return failf("cannot decode the answer: groups is not a list");
  for (const auto& g : **groups) {
    if (g.is_null()) {
      info.groups.emplace_back();
    } else if (g.is_string()) {
      info.groups.push_back(g.get<std::string>());
    } else {
      return failf("cannot decode the answer: a group is not text");
    }
  }
  return info;
}

Result<bool> allowedOf(const json& body) {
  bool allowed = false;
  auto status = statusOf(body);
  if (!status) return fail(status.error());
  if (*status == nullptr) return false;
  if (auto r = readField(**status, "allowed", allowed); !r) return fail(r.error());
  return allowed;
}

// The access review of one verb on one resource.
json accessReview(std::string_view verb, std::string_view resource, std::string_view group,
                  std::string_view ns) {
  json attributes = {{"group", group}, {"namespace", ns}, {"resource", resource}, {"verb", verb}};
  json spec = {{"resourceAttributes", std::move(attributes)}};
  return json{{"apiVersion", "authorization.k8s.io/v1"},
              {"kind", "SelfSubjectAccessReview"},
              {"spec", std::move(spec)}};
}

// POSTs `request` as compact JSON with the pass. A status of 300 or above
// comes back as it is, with nothing decoded; below that the body is decoded
// into `result`, and a body that is not JSON is an error.
Result<int> kubeDoctorPost(const ProbeClient& client, const kubeRoute& route,
                           const std::string& token, std::string_view path, const json& request,
                           json& result) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = route.Server + std::string(path);
  if (auto ok = net::checkRequestUrl(req.url); !ok) return fail(ok.error());
  req.headers = {{"Authorization", bearer(token)}, {"Content-Type", "application/json"}};
  req.body = encodeJSON(request);
  auto res = client.http->send(req);
  if (!res) return fail(res.error());
  if (res->status >= 300) return res->status;
  auto body = parseJSON(res->body);
  if (!body) return fail(body.error());
  result = std::move(*body);
  return res->status;
}

}  // namespace

std::string explainProxyStatus(int status) {
  switch (status) {
    case 401:
      return "Orvanta refused the pass - run `vx login`";
    case 403:
      return "Orvanta refused it: the cluster is suspended, being set up or being removed";
    case 404:
      return "this cluster is not available through Orvanta";
    case 429:
      return "too many open requests, try again";
    case 502:
    case 503:
    case 504:
      return "Orvanta could not reach the cluster";
    default:
      return fmt::format("Orvanta answered {}", status);
  }
}

std::string explainDialError(const Error& e) {
  if (e.is(ErrorKind::nameLookup)) return "the name does not resolve";
  if (e.is(ErrorKind::certificate)) {
    return "it does not present the certificate registered for this cluster";
  }
  if (e.is(ErrorKind::deadline)) return "no answer - check your VPN or network";
  return "cannot connect - check your VPN or network";
}

std::vector<std::string> orvantaGroups(const std::vector<std::string>& groups) {
  std::vector<std::string> kept;
  for (const auto& g : groups) {
    if (g.starts_with("vxks:") || g.starts_with("vx:vxks:")) kept.push_back(cli::safeLabel(g));
  }
  return kept;
}

Result<ProbeClient> kubeDoctorClient(const Context& ctx, const kubeRoute& route) {
  net::ClientSettings settings;
  settings.caPEM = route.CA;
  settings.tlsFloor = net::TlsFloor::tls12;
  settings.timeout = kProbeLimit;
  settings.followRedirects = false;
  settings.systemProxy = false;  // the environment's proxies only, as kubectl sees them
  auto http = ctx.makeClient(settings);
  if (!http) {
    return fail(wrapf(http.error(), "the certificate registered for this cluster cannot be read"));
  }
  return ProbeClient{std::move(*http)};
}

bool kubeDoctor::checkAddress(const ProbeClient& client, const kubeRoute& route, bool viaProxy,
                              const std::string& token) {
  begin("address");
  net::HttpRequest req;
  req.url = route.Server + "/version";
  if (auto ok = net::checkRequestUrl(req.url); !ok) {
    report(false, "address", ok.error().message());
    return false;
  }
  if (!token.empty()) req.headers.push_back({"Authorization", bearer(token)});
  const std::string where = cli::safeLabel(route.Server);
  auto res = client.http->send(req);
  if (!res) {
    report(false, "address", fmt::format("{}: {}", where, explainDialError(res.error())));
    return false;
  }
  // A direct server that refuses anonymous requests still answered: the
  // address works, and the pass is checked next.
  if (!viaProxy || res->status < 300) {
    std::string detail = where;
    if (auto body = parseJSON(res->body); body && body->is_object()) {
      auto it = body->find("gitVersion");
      if (it != body->end() && it->is_string() && !it->get<std::string>().empty()) {
        detail += ", Kubernetes " + cli::safeLabel(it->get<std::string>());
      }
    }
    if (viaProxy) detail += ", through Orvanta";
    report(true, "address", detail);
    return true;
  }
  report(false, "address", fmt::format("{}: {}", where, explainProxyStatus(res->status)));
  return false;
}

bool kubeDoctor::checkIdentity(const ProbeClient& client, const kubeRoute& route,
                               const std::string& token) {
  begin("identity");
  const json request = {{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "SelfSubjectReview"}};
  json answer;
  auto status = kubeDoctorPost(
      client, route, token, "/apis/authentication.k8s.io/v1/selfsubjectreviews", request, answer);
  Result<UserInfo> info = UserInfo{};
  if (status && *status < 300) info = userInfoOf(answer);
  if (!status || !info) {
    const Error& err = !status ? status.error() : info.error();
    report(false, "identity", "could not ask the cluster who you are: " + explainDialError(err));
    return false;
  }
  if (*status == 401) {
    report(false, "identity",
           "the cluster refused the pass, so it does not trust this Orvanta yet - contact support");
    return false;
  }
  if (*status >= 300) {
    report(false, "identity", fmt::format("the cluster answered {}", *status));
    return false;
  }
  auto kept = orvantaGroups(info->groups);
  // Without an Orvanta group the cluster grants nothing, but the permission
  // lines still show what it does allow.
  report(!kept.empty(), "identity",
         fmt::format("the cluster sees you as {}, {}", cli::safeLabel(info->username),
                     fmt::format("{}", fmt::join(kept, ", "))));
  return true;
}

std::string kubeDoctor::canI(const ProbeClient& client, const kubeRoute& route,
                             const std::string& token, std::string_view verb,
                             std::string_view resource, std::string_view group,
                             std::string_view ns) {
  json answer;
  auto status =
      kubeDoctorPost(client, route, token, "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                     accessReview(verb, resource, group, ns), answer);
  if (!status || *status >= 300) return "unknown";
  auto allowed = allowedOf(answer);
  if (!allowed) return "unknown";
  return *allowed ? "yes" : "no";
}

void kubeDoctor::checkPermissions(const ProbeClient& client, const kubeRoute& route,
                                  const std::string& token, const kubeCluster& cluster,
                                  std::string_view kubeconfigNs) {
  begin("permissions");
  struct Check {
    std::string_view verb, resource, group;
  };
  std::vector<Check> checks = {{"list", "pods", ""}, {"create", "deployments", "apps"}};
  std::string ns;
  if (cluster.shared()) {
    ns = cluster.namespaceFor(kubeconfigNs);
  } else {
    checks.push_back({"list", "nodes", ""});
  }
  std::vector<std::string> answers;
  for (const auto& c : checks) {
    answers.push_back(fmt::format("{} {}: {}", c.verb, c.resource,
                                  canI(client, route, token, c.verb, c.resource, c.group, ns)));
  }
  std::string detail = fmt::format("{}", fmt::join(answers, ", "));
  if (!ns.empty()) detail = fmt::format("in {}: {}", cli::safeLabel(ns), detail);
  // This line informs; it does not judge.
  report(true, "permissions", detail);

  if (!cluster.shared()) return;
  begin("isolation");
  std::string everywhere = canI(client, route, token, "list", "pods", "", "");
  if (everywhere == "no") {
    report(true, "isolation", "other customers' namespaces are closed to you");
  } else if (everywhere == "yes") {
    report(false, "isolation",
           "this cluster lets you list pods in every namespace, which it must not - report it "
           "to support");
  } else {
    report(false, "isolation",
           "could not check that other customers' namespaces are closed to you");
  }
}

}  // namespace vx::kube
