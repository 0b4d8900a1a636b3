// The relay engine's tasks for tunnels over TLS.
#include "net/relay_tasks.h"

namespace vx::net::detail {

template void spawnTask(TlsWs&, RelayState&, asio::awaitable<void>, std::function<void()>);
template std::optional<Error> tunnelEnd(TlsWs&, const RelayState&,
                                        const boost::system::error_code&);
template asio::awaitable<std::tuple<boost::system::error_code, size_t>> readTunnel(TlsWs&,
                                                                                   std::span<char>);
// st.closing is set before the close is awaited, so a second caller returns at once, without
// waiting for the first close to finish.
template asio::awaitable<void> closeOnce(TlsWs&, RelayState&, websocket::close_reason);
template asio::awaitable<std::optional<Error>> refuseText(TlsWs&, RelayState&);
// The beat counts from the previous due time, not from the pong: with a 30 s interval, a pong
// after 4 s leaves 26 s.
template asio::awaitable<void> relayKeepAlive(TlsWs&, PongWatch&, RelayState&, RelayTimings);
template asio::awaitable<RelayEnd> pumpCore(TlsWs&, PongWatch&, tcp::socket&, RelayPolicy,
                                            TunnelTrace*);

}  // namespace vx::net::detail
