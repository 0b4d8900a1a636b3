/*
 * Checks, mostly through tables of inputs and expected results, the desktop helpers that work
 * without a connection: the .rdp file's name and text, the words for an ending, the reuse of a
 * ticket and the choice of client. The tests share no state, so they can run in any order. Ticket
 * times are compared with a fixed moment passed in as an argument, not with the clock, so the
 * results do not depend on the day of the run. Expected texts are written out in full, so a change
 * of wording in a helper has to be repeated here.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "desktop/rdp.h"

namespace vx::desktop {
namespace {

// In "Lab PC #1" the space and the "#" form one run and so give one dash. Letters outside ASCII
// count as other characters too: "Ärger Öl" loses its first letter at the trimmed start, and " Ö"
// becomes the dash in "rger-l". A name with nothing left falls back to "desktop".
TEST(RdpFileName, RunsOfOtherCharactersBecomeOneDashAndEndsAreTrimmed) {
  // The last two rows fix the order of trimming and cutting. A leading dot goes before the cut, or
  // only 199 letters would remain of the 230. In the row before, the cut at 200 leaves 199 letters
  // and a dash, so the end is trimmed after the cut.
  const std::pair<std::string, std::string> cases[] = {
      {"Lab PC #1", "Lab-PC-1.rdp"},
      {"...", "desktop.rdp"},
      {"Ärger Öl", "rger-l.rdp"},
      {"Ωμέγα", "desktop.rdp"},
      {"a.b", "a.b.rdp"},
      {"-.x_y-.", "x_y.rdp"},
      {"../../etc/passwd", "etc-passwd.rdp"},
      {"", "desktop.rdp"},
      // Long names are cut to 200 bytes before ".rdp", so the file can always be made.
      {std::string(250, 'a'), std::string(200, 'a') + ".rdp"},
      {std::string(199, 'a') + " #b", std::string(199, 'a') + ".rdp"},
      {"." + std::string(230, 'a'), std::string(200, 'a') + ".rdp"},
  };
  for (const auto& [display, file] : cases) EXPECT_EQ(rdpFileName(display), file) << display;
}

// The file holds one setting per line, so a login with a line break could add a setting of its
// own. The NUL case passes its length, 24, because a plain literal would end at "ann" and be
// accepted. "Jürgen" shows that non-ASCII letters pass while the C1 control U+0085 does not.
TEST(RdpFile, LoginsWithControlCharactersAreRefused) {
  const std::pair<std::string, bool> cases[] = {
      {"CORP\\ann", true},
      {"J\u00fcrgen", true},
      {"", true},
      {std::string("ann\0drivestoredirect:s:*", 24), false},
      {"ann\r\nusername:s:eve", false},
      {"a\tb", false},
      {"a\x1b[2Jb", false},
      {"a\x7f", false},
      {"a\u0085b", false},  // C1 next line
  };
  for (const auto& [login, fits] : cases) EXPECT_EQ(loginFitsRdpFile(login), fits) << quote(login);
}

// A default host has every device flag off, and the whole text is compared, so the order of the
// lines and the final CRLF count as well.
TEST(RdpFile, TwentyCRLFLinesWithTheHostsDevices) {
  hosts::remoteHost h;
  std::string off = rdpFile(50123, "CORP\\ann", h);
  EXPECT_EQ(off,
            "full address:s:127.0.0.1:50123\r\n"
            "username:s:CORP\\ann\r\n"
            "prompt for credentials:i:1\r\n"
            "enablecredsspsupport:i:1\r\n"
            "negotiate security layer:i:1\r\n"
            "authentication level:i:0\r\n"
            "redirectclipboard:i:0\r\n"
            "redirectprinters:i:0\r\n"
            "redirectcomports:i:0\r\n"
            "redirectsmartcards:i:0\r\n"
            "redirectposdevices:i:0\r\n"
            "redirectwebauthn:i:0\r\n"
            "redirectlocation:i:0\r\n"
            "drivestoredirect:s:\r\n"
            "devicestoredirect:s:\r\n"
            "camerastoredirect:s:\r\n"
            "usbdevicestoredirect:s:\r\n"
            "audiomode:i:2\r\n"
            "audiocapturemode:i:0\r\n"
            "screen mode id:i:1\r\n");
  // Sound runs opposite to the other flags: off gives audiomode 2 and on gives 0, while the
  // microphone goes from 0 to 1.
  h.Clipboard = h.Camera = h.Sound = h.Microphone = true;
  std::string on = rdpFile(1, "ann", h);
  // The CRLF on both sides of each text makes it match a whole line, not part of a longer one.
  for (const char* line :
       {"\r\nusername:s:ann\r\n", "\r\nredirectclipboard:i:1\r\n", "\r\ncamerastoredirect:s:*\r\n",
        "\r\naudiomode:i:0\r\n", "\r\naudiocapturemode:i:1\r\n"}) {
    EXPECT_NE(on.find(line), std::string::npos) << line;
  }
}

// Only close code 4000 has its reason turned into words; 1000 and 1011 give an empty text even
// with a known reason. Reasons match by exact case, so "Idle" is shown as an unknown one. A close
// wrapped in another error is still found, and an error that is no close counts as a lost
// connection.
TEST(RdpEnding, WordsForEachWayTheDesktopEnds) {
  auto closed = [](int code, std::string reason) {
    return Error::wsClose(code, reason, fmt::format("websocket: close {} {}", code, reason));
  };
  const std::pair<Error, std::string> cases[] = {
      {closed(4000, "cert_unpinned"),
       "the desktop's certificate is not pinned yet; an admin pins it under Remote hosts"},
      {closed(4000, "idle"), "closed after a period without input"},
      {closed(4000, "tls_timeout"), "TLS with the desktop did not complete"},
      {closed(4000, "closed"), ""},
      {closed(4000, "client_disconnected"), ""},
      {closed(4000, "Idle"), "session ended: Idle"},
      {closed(4000, "weird"), "session ended: weird"},
      {closed(4000, ""), "session ended: "},
      {closed(1000, "cert_unpinned"), ""},
      {closed(1011, "boom"), ""},
      {wrapf(closed(4000, "killed"), "relay: {}", "x"), "the session was ended from Remote hosts"},
      {Error("websocket: read: connection reset by peer"),
       "connection to the desktop lost: websocket: read: connection reset by peer"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(rdpEnding(err), text) << err.message();
}

TEST(RdpTicket, ExpiryDecidesReuse) {
  auto now = *parseRFC3339("2026-12-16T10:00:00Z");
  auto t = ticketFromJSON(
      json::parse(R"({"sessionId":"s","expiresAt":"2026-12-16T10:00:06Z","wsUrl":"/w"})"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->WSURL, "/w");
  EXPECT_TRUE(ticketUsable(*t, now));
  // Reuse stops before the expiry itself: with 6 seconds left the ticket was usable, with 4 left
  // it no longer is.
  EXPECT_FALSE(ticketUsable(*t, now + std::chrono::seconds(2)));

  // A ticket without an expiry is still read without error, but it is not reused.
  auto noExpiry = ticketFromJSON(json::parse(R"({"sessionId":"s","wsUrl":"/w"})"));
  ASSERT_TRUE(noExpiry);
  EXPECT_FALSE(ticketUsable(*noExpiry, now));

  // Expiries at the ends of the clock: the zero time has long passed.
  for (auto [at, usable] : {std::pair{"0001-01-01T00:00:00Z", false},
                            {"1600-01-01T00:00:00Z", false},
                            {"9999-12-31T23:59:59Z", true}}) {
    // A 64-bit count of nanoseconds from 1970 spans only about 1677 to 2262, so all three dates
    // would wrap around in such a count and could give the opposite answer.
    auto edge = ticketFromJSON(
        json::parse(std::string(R"({"sessionId":"s","expiresAt":")") + at + R"(","wsUrl":"/w"})"));
    ASSERT_TRUE(edge) << at;
    EXPECT_EQ(ticketUsable(*edge, now), usable) << at;
  }

  // An expiry that is present but unreadable is an error, unlike a missing one, and the message
  // quotes the value.
  auto bad = ticketFromJSON(json::parse(R"({"sessionId":"s","expiresAt":"soon","wsUrl":"/w"})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("\"soon\""), std::string::npos);
}

TEST(RdpDesktop, BrowserOnlyAndClients) {
  hosts::remoteHost h;
  h.ID = 42;
  // The address is given only for the exact mode "injected"; an empty mode or another case gives
  // none.
  EXPECT_FALSE(browserOnlyDesktop("https://api.example", h));
  h.CredentialMode = "injected";
  EXPECT_EQ(browserOnlyDesktop("https://api.example", h), "https://api.example/desktop/42");
  h.CredentialMode = "Injected";
  EXPECT_FALSE(browserOnlyDesktop("https://api.example", h));

  EXPECT_FALSE(rdpClient("/tmp/x.rdp", 1, false, h));
  auto client = rdpClient("/tmp/x.rdp", 1, true, h);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->args.back(), "/tmp/x.rdp");

  // The last part of the path is compared as a whole, so "opener" is not taken for "open". On
  // macOS `open` normally returns once it has handed the file over, so its exit does not tell when
  // the desktop session ends.
  EXPECT_FALSE(rdpClientWaitable("open"));
  EXPECT_FALSE(rdpClientWaitable("/usr/bin/open"));
  EXPECT_TRUE(rdpClientWaitable("xfreerdp"));
  EXPECT_TRUE(rdpClientWaitable("/usr/bin/opener"));
}

}  // namespace
}  // namespace vx::desktop
