// The pieces of `vx host rdp`: the desktop ticket, the connection file, the
// RDP client to start, the accept loop that hands one local connection at a
// time to a relay, and the words for the broker's endings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "hosts/catalogue.h"
#include "net/tunnel.h"
#include "platform/platform.h"

namespace vx::desktop {

// The service's answer to a desktop ticket request.
struct rdpTicket {
  std::string SessionID;
  std::optional<TimePoint> ExpiresAt;  // none when the answer had no expiry
  std::string WSURL;                   // the session path on the broker
};
Result<rdpTicket> ticketFromJSON(const json& v);
// Asks the service for a ticket to the desktop `h`.
Result<rdpTicket> mintRDP(Context& ctx, const hosts::remoteHost& h);
// A ticket with less than 5 seconds left (or no expiry) is replaced before use.
bool ticketUsable(const rdpTicket& t, TimePoint now);

// The connection file's name for a display name: runs of characters other
// than ASCII letters, digits, ".", "_" and "-" become one "-", "-" and "." are
// trimmed from both ends, the rest is cut to 200 bytes (and trimmed again at
// its new end), "desktop" when nothing is left; then ".rdp".
std::string rdpFileName(std::string_view displayName);
// Whether a login can stand on the connection file's user name line: it holds
// no control character (C0, DEL or C1), which would end the line or, for a NUL,
// hide the rest of the file from readers that stop there.
bool loginFitsRdpFile(std::string_view login);
// The connection file: 20 CRLF lines pointing the client at 127.0.0.1:`port`
// as `login`, with the host's device redirections. It never holds a password.
std::string rdpFile(uint16_t port, std::string_view login, const hosts::remoteHost& h);
// For a desktop that signs in with a stored account (credential mode
// "injected"), the address of its browser desktop; such desktops cannot be
// used from an RDP client.
std::optional<std::string> browserOnlyDesktop(std::string_view apiBase, const hosts::remoteHost& h);
// The RDP client to start on the file, or none when launching is off:
// mstsc.exe on Windows, `open` on macOS, xfreerdp elsewhere.
std::optional<platform::ProgramCall> rdpClient(const std::string& filePath, uint16_t port,
                                               bool launch, const hosts::remoteHost& h);
// False for a launcher that hands the file to another program and returns at
// once (`open`): its exit says nothing about the RDP client.
bool rdpClientWaitable(std::string_view program);

// The words for how the desktop WebSocket ended; empty when there is nothing
// to tell (a normal close, the user's own client leaving).
std::string rdpEnding(const Error& err);

// Whether the program at the other end of an accepted connection runs as this
// program's user; an error when that cannot be told.
using PeerCheck = std::function<Result<bool>(const net::TcpConn&)>;
Result<bool> peerIsOurs(const net::TcpConn& conn);
// Relays one accepted connection and returns its ending text (empty for none).
// The ticket is the one minted ahead, for the first connection only.
using RelayOp =
    std::function<std::string(const net::CancelToken&, net::TcpConn, std::optional<rdpTicket>)>;
// Waits for the started RDP client to end; an error for a failure status.
using ClientWait = std::function<Result<>()>;

struct ServeOptions {
  std::optional<rdpTicket> ticket;   // minted ahead, for the first connection
  std::optional<ClientWait> client;  // none: no client is watched
  PeerCheck peerCheck = peerIsOurs;
  RelayOp relay;
  // How long to wait for a new connection after a relay ended, when no client is watched.
  std::chrono::milliseconds idle{10000};
};

// Accepts connections one at a time and relays each, until `cancel` fires,
// the watched client exits (at once while idle, else when its relay ends), the
// idle limit passes, or accepting fails. Reports on `err`; never fails.
// Closes the listener before returning.
void serveRDP(const net::CancelToken& cancel, net::TcpListener& listener, ServeOptions opts,
              std::ostream& err);

// The relay of one connection: a ticket (the given one while it has time
// left, else a new one), the broker's WebSocket, the bytes both ways.
std::string dialAndRelayRDP(Context& ctx, const net::CancelToken& cancel, net::TcpConn conn,
                            std::optional<rdpTicket> ticket, const hosts::remoteHost& h);
// Relays between the local connection and the desktop WebSocket until either
// ends; closes both. Returns the ending text.
std::string relayRDP(const net::CancelToken& cancel, net::TcpConn conn,
                     std::shared_ptr<net::Tunnel> ws);

}  // namespace vx::desktop
