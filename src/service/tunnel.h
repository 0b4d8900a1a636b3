// Opening the authenticated WebSocket tunnel to a URL the service handed out
// (SSH, terminals, desktops).
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/tunnel.h"

namespace vx::service {

// Dials `wsURL` with "Authorization: Bearer <token>" (bearerToken, checked by
// checkToken) and a fresh "VX-Proof" for GET and that very URL, signed at
// ctx.now(); without a device key the proof is left out. Without a token it
// fails with "not logged in". Other errors are the WebSocket layer's,
// unchanged; callers put their own words in front.
Result<std::shared_ptr<net::Tunnel>> dialTunnel(Context& ctx, std::string_view wsURL,
                                                const net::CancelToken* cancel = nullptr);

}  // namespace vx::service
