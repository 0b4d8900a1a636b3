// The tunnel dial: the two authentication headers, then the WebSocket layer.
#include "ssh/tunnel.h"

#include <fmt/format.h>

#include "net/http.h"
#include "service/key.h"

namespace vx::ssh {

Result<std::shared_ptr<net::Tunnel>> dialTunnel(const Env& env, std::string_view wsURL,
                                                std::string_view token,
                                                const net::CancelToken* cancel) {
  std::vector<net::Header> headers;
  if (!token.empty()) {
    headers.push_back({"Authorization", fmt::format("Bearer {}", token)});
    // Each dial gets its own proof: the service refuses a proof it has seen.
    if (auto proof = service::makeProof(env, "GET", wsURL, Clock::now())) {
      headers.push_back({"VX-Proof", *proof});
    }
  }
  for (const auto& h : headers) {
    if (auto ok = net::checkHeader(h.name, h.value); !ok) return fail(ok.error());
  }
  return net::dialWebSocket(env, wsURL, std::move(headers), net::DialLimits{}, cancel);
}

}  // namespace vx::ssh
