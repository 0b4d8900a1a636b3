// The ticket's decoding, the connection file and its name, the choice of RDP
// client, and the words for the broker's endings.
#include <array>
#include <filesystem>
#include <utility>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/output.h"
#include "desktop/rdp.h"

namespace vx::desktop {

// Turns service data into what a desktop connection needs, and a connection's end into words for
// the user. A ticket is decoded here and its remaining time tested just before use. The login has
// to pass its check before the connection file is built, because the file takes it verbatim; the
// file is then saved under the cleaned name and handed to the chosen client. None of these
// functions keeps state between calls.
Result<rdpTicket> ticketFromJSON(const json& v) {
  if (!v.is_object()) return failf("the desktop ticket is not a JSON object");
  rdpTicket t;
  // Both fields are read before either result is looked at; if both fail, the error for sessionId
  // is the one returned.
  for (auto r : {readField(v, "sessionId", t.SessionID), readField(v, "wsUrl", t.WSURL)}) {
    if (!r) return fail(r.error());
  }
  // A missing or null expiry is accepted and leaves ExpiresAt empty, which ticketUsable counts as
  // unusable, so such a ticket is replaced before it is used.
  if (auto it = v.find("expiresAt"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return failf("ticket field \"expiresAt\" is not a string");
    auto at = parseRFC3339(it->get<std::string>());
    if (!at) {
      return failf("ticket field \"expiresAt\": {} is not an RFC 3339 time",
                   quote(it->get<std::string>()));
    }
    t.ExpiresAt = *at;
  }
  return t;
}

bool ticketUsable(const rdpTicket& t, TimePoint now) {
  // Exactly 5 seconds left still passes.
  return t.ExpiresAt && timeBetween(now, *t.ExpiresAt) >= std::chrono::seconds(5);
}

std::string rdpFileName(std::string_view displayName) {
  auto kept = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  };
  std::string name;
  // True while the last byte read was a replaced one, so a run gives a single "-": "Büro PC (2)"
  // becomes "B-ro-PC-2-" here and "B-ro-PC-2.rdp" after trimming. A "-" in the input is kept and
  // ends the run, so "a - b" gives "a---b".
  bool inRun = false;
  for (char c : displayName) {
    if (kept(c)) {
      name += c;
      inRun = false;
    } else if (!inRun) {
      name += '-';
      inRun = true;
    }
  }
  // File names are limited to 255 bytes on most file systems: 200 leaves room
  // for ".rdp". Every kept character is one ASCII byte, so any cut falls
  // between characters.
  constexpr size_t kMaxNameBytes = 200;
  size_t first = name.find_first_not_of("-.");
  if (first == std::string::npos) return "desktop.rdp";
  // The front is trimmed before the cut, so leading dashes and dots don't use up the 200 bytes.
  name = name.substr(first, kMaxNameBytes);
  // Trimmed after the cut, which may itself leave a "-" or "." at the end. The first character is
  // neither, so the search always finds something.
  return name.substr(0, name.find_last_not_of("-.") + 1) + ".rdp";
}

bool loginFitsRdpFile(std::string_view login) {
  // The loop has no step of its own: decodeUTF8 moves i forward. Testing decoded characters rather
  // than bytes matters, since "É" is the bytes C3 89 and the second would look like a C1 control.
  for (size_t i = 0; i < login.size();) {
    char32_t c = decodeUTF8(login, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

std::string rdpFile(uint16_t port, std::string_view login, const hosts::remoteHost& h) {
  // The size must match the list: a larger number would compile and add empty lines to the file.
  const std::array<std::string, 20> lines = {
      fmt::format("full address:s:127.0.0.1:{}", port),
      fmt::format("username:s:{}", login),
      "prompt for credentials:i:1",
      "enablecredsspsupport:i:1",
      "negotiate security layer:i:1",
      "authentication level:i:0",
      h.Clipboard ? "redirectclipboard:i:1" : "redirectclipboard:i:0",
      "redirectprinters:i:0",
      "redirectcomports:i:0",
      "redirectsmartcards:i:0",
      "redirectposdevices:i:0",
      "redirectwebauthn:i:0",
      "redirectlocation:i:0",
      "drivestoredirect:s:",
      "devicestoredirect:s:",
      h.Camera ? "camerastoredirect:s:*" : "camerastoredirect:s:",
      "usbdevicestoredirect:s:",
      h.Sound ? "audiomode:i:0" : "audiomode:i:2",
      h.Microphone ? "audiocapturemode:i:1" : "audiocapturemode:i:0",
      "screen mode id:i:1",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::optional<std::string> browserOnlyDesktop(std::string_view apiBase,
                                              const hosts::remoteHost& h) {
  if (h.CredentialMode != "injected") return std::nullopt;
  return fmt::format("{}/desktop/{}", apiBase, h.ID);
}

std::optional<platform::ProgramCall> rdpClient(const std::string& filePath, uint16_t port,
                                               bool launch, const hosts::remoteHost& h) {
  (void)port;  // the file carries the address for every client below
  (void)h;
  if (!launch) return std::nullopt;
  // A client named by the platform wins; PATH is searched only without one.
  if (auto own = platform::systemRdpClient(filePath)) return own;
  // FreeRDP's X11 client reads the file as its first argument; its 3.x
  // packages name the program xfreerdp3.
  std::string program = "xfreerdp";
  // With neither program on PATH the name stays xfreerdp, so a missing client shows up when the
  // caller tries to start it.
  if (!platform::lookPath(program) && platform::lookPath("xfreerdp3")) program = "xfreerdp3";
  return platform::ProgramCall{program, {filePath}};
}

bool rdpClientWaitable(std::string_view program) {
  // Only the last path component counts, so "/usr/bin/open" is treated like "open".
  return std::filesystem::path(program).filename() != "open";
}

std::string rdpEnding(const Error& err) {
  const Error* closed = nullptr;
  // The close may be wrapped in other errors, so the cause chain is walked from the outside in and
  // the first WebSocket close found is used.
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->kind() == ErrorKind::wsClose) {
      closed = e;
      break;
    }
  }
  // The reason and error texts come from the network: shown without their
  // control characters.
  if (!closed) return "connection to the desktop lost: " + cli::cleanLine(err.message());
  // Reasons are looked up for code 4000 alone; a close with another code gives no text.
  if (closed->closeCode() != 4000) return "";
  static const std::pair<std::string_view, std::string_view> kReasons[] = {
      {"idle", "closed after a period without input"},
      {"closed", ""},
      {"killed", "the session was ended from Remote hosts"},
      {"no_route", "this desktop is not open to your own RDP client"},
      {"tls_failed", "TLS with the desktop did not complete"},
      {"tls_timeout", "TLS with the desktop did not complete"},
      {"max_duration", "the session reached its time limit"},
      {"nla_required",
       "Network Level Authentication (CredSSP) is required, and the desktop or your RDP client did "
       "not choose it"},
      {"cert_mismatch",
       "the desktop's certificate does not match the one pinned for it; an admin has to check it "
       "and pin it again"},
      {"cert_unpinned",
       "the desktop's certificate is not pinned yet; an admin pins it under Remote hosts"},
      {"tls13_refused",
       "the desktop chose TLS 1.3, which hides its certificate from the broker; cap your RDP "
       "client at TLS 1.2, or have TLS 1.3 turned off for RDP on the desktop"},
      {"access_revoked", "access to this desktop was removed"},
      {"broker_shutdown", "the broker restarted; connect again"},
      {"request_invalid", "your RDP client's first packet was not an RDP Connection Request"},
      {"host_unreachable", "the desktop could not be reached"},
      {"host_disconnected", "the desktop closed the connection"},
      {"negotiation_failed", "the desktop refused the connection's security settings"},
      {"client_disconnected", ""},
      {"credential_injected",
       "this desktop signs in with a stored account and opens only in the browser: Remote hosts, "
       "Desktop"},
      {"tls_resumption_refused",
       "your RDP client tried to resume a TLS session the broker cannot vouch for; connect again"},
  };
  const std::string& reason = closed->closeReason();
  for (const auto& [word, text] : kReasons) {
    // The match is exact. An entry with empty text, such as "client_disconnected", returns here
    // too, which keeps that ending silent instead of reaching the fallback below.
    if (reason == word) return std::string(text);
  }
  return "session ended: " + cli::cleanLine(reason);
}

}  // namespace vx::desktop
