// One desktop connection: its ticket, the broker's WebSocket, and the relay
// of the RDP byte stream between the two.
#include <fmt/core.h>

#include "base/json.h"
#include "cli/output.h"
#include "desktop/rdp.h"
#include "service/api.h"
#include "service/config.h"
#include "service/tunnel.h"

namespace vx::desktop {

namespace {
// Messages from the broker are taken up to this size.
constexpr size_t kMessageLimit = 1048576;
}  // namespace

Result<rdpTicket> mintRDP(Context& ctx, const hosts::remoteHost& h) {
  ojson body = ojson::object();
  json answer;
  if (auto r = service::authedJSON(ctx, "POST", fmt::format("/api/vx/hosts/{}/rdp", h.ID), &body,
                                   &answer);
      !r) {
    return fail(r.error());
  }
  return ticketFromJSON(answer);
}

Result<bool> peerIsOurs(const net::TcpConn& conn) {
  // Both real ends, so that a socket of another user on another loopback
  // address is never taken for ours because it shares a port number with it.
  auto ends = conn.ends();
  if (!ends) return fail(ends.error());
  return platform::peerIsSameUser({ends->peer.addr, ends->peer.port},
                                  {ends->local.addr, ends->local.port});
}

std::string relayRDP(const net::CancelToken& cancel, net::TcpConn conn,
                     std::shared_ptr<net::Tunnel> ws) {
  // A request to stop drops the WebSocket, which ends both directions.
  auto stop = cancel.onCancel([ws] { ws->closeNow(); });
  net::RelayPolicy policy{
      // The broker may interleave text messages; they are not part of the desktop's stream.
      .text = net::TextMessages::skip,
      // The RDP client resetting its connection ends the session as its close
      // does: the broker gets a normal close, not a lost connection.
      .localReadFailure = net::LocalReadFailure::close,
      .readLimit = kMessageLimit,
      .timings = {.pingInterval = std::chrono::seconds(10),
                  .pingTimeout = std::chrono::seconds(8),
                  .drain = std::chrono::seconds(10)},
  };
  auto end = net::pump(ws, std::move(conn), policy);
  ws->closeNow();
  // Stopping, a clean end and the local client going away need no words.
  if (cancel.cancelled() || !end.error || end.local) return "";
  return rdpEnding(*end.error);
}

std::string dialAndRelayRDP(Context& ctx, const net::CancelToken& cancel, net::TcpConn conn,
                            std::optional<rdpTicket> ticket, const hosts::remoteHost& h) {
  if (!ticket || !ticketUsable(*ticket, ctx.now())) {
    auto fresh = mintRDP(ctx, h);
    if (!fresh) return cli::cleanLine(fmt::format("{}", fresh.error()));
    ticket = std::move(*fresh);
  }
  auto url = hosts::hostWSURL(service::apiBase(ctx.env), ticket->WSURL);
  if (!url) return cli::cleanLine(fmt::format("{}", url.error()));
  auto ws = service::dialTunnel(ctx, *url, &cancel);
  if (!ws) {
    return "could not attach to the desktop: " + cli::cleanLine(fmt::format("{}", ws.error()));
  }
  return relayRDP(cancel, std::move(conn), std::move(*ws));
}

}  // namespace vx::desktop
