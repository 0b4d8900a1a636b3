// Opening the authenticated WebSocket tunnel to a URL the service handed out.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/tunnel.h"

namespace vx::ssh {

// Dials `wsURL` with "Authorization: Bearer <token>" and a fresh "VX-Proof"
// for GET and that very URL; with an empty token neither header is sent, and
// without a device key the proof is left out. Errors are the WebSocket
// layer's, unchanged; callers put their own words in front.
Result<std::shared_ptr<net::Tunnel>> dialTunnel(const Env& env, std::string_view wsURL,
                                                std::string_view token,
                                                const net::CancelToken* cancel = nullptr);

}  // namespace vx::ssh
