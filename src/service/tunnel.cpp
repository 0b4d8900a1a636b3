// The tunnel dial: the two authentication headers, then the WebSocket layer.
#include "service/tunnel.h"

#include <fmt/core.h>

#include "net/http.h"
#include "service/config.h"
#include "service/key.h"

namespace vx::service {

Result<std::shared_ptr<net::Tunnel>> dialTunnel(Context& ctx, std::string_view wsURL,
                                                const net::CancelToken* cancel) {
  auto token = signedInToken(ctx.env, Error("not logged in - run `vx login` first"));
  if (!token) return fail(token.error());
  std::vector<net::Header> headers;
  headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
  // Each dial gets its own proof: the service refuses a proof it has seen.
  if (auto proof = makeProof(ctx.env, "GET", wsURL, ctx.now())) {
    headers.push_back({"VX-Proof", *proof});
  }
  for (const auto& h : headers) {
    if (auto ok = net::checkHeader(h.name, h.value); !ok) return fail(ok.error());
  }
  return net::dialWebSocket(ctx.env, wsURL, std::move(headers), net::DialLimits{}, cancel);
}

}  // namespace vx::service
