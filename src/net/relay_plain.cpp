// The relay engine's tasks for tunnels over plain TCP.
#include "net/relay_tasks.h"

namespace vx::net::detail {

// Explicit instantiation emits the PlainWs code in this translation unit; a parameter list that no
// longer matches the template in relay_tasks.h fails to compile here.
template void spawnTask(PlainWs&, RelayState&, asio::awaitable<void>, std::function<void()>);
template std::optional<Error> tunnelEnd(PlainWs&, const RelayState&,
                                        const boost::system::error_code&);
template asio::awaitable<std::tuple<boost::system::error_code, size_t>> readTunnel(PlainWs&,
                                                                                   std::span<char>);
template asio::awaitable<void> closeOnce(PlainWs&, RelayState&, websocket::close_reason);
template asio::awaitable<std::optional<Error>> refuseText(PlainWs&, RelayState&);
template asio::awaitable<void> relayKeepAlive(PlainWs&, PongWatch&, RelayState&, RelayTimings);
// Also instantiates tunnelToLocal and localToTunnel for PlainWs, since pumpCore spawns both; they
// sit in an unnamed namespace, so they get no line of their own.
template asio::awaitable<RelayEnd> pumpCore(PlainWs&, PongWatch&, tcp::socket&, RelayPolicy,
                                            TunnelTrace*);

}  // namespace vx::net::detail
