/*
 * Checks which strings count as web links and how anything else is refused. A table of strings
 * goes through isWebLink, then a single file link goes through openBrowser, whose error text is
 * compared in full.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace vx::platform {
namespace {

TEST(IsWebLink, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool web;
  } cases[] = {
      {"https://example.com/device?code=ABCD-EFGH", true},
      {"http://127.0.0.1:8080/device", true},
      {"HTTPS://Example.COM/", true},
      {"Http://example.com", true},
      {"https://[::1]:8443/x", true},
      {"https://example.com/a%20b#frag", true},
      // Local files and programs, which the Windows handler would run.
      {"file:///etc/passwd", false},
      {"file://host/share/x.exe", false},
      {"C:\\Windows\\system32\\calc.exe", false},
      {"C:/Windows/system32/calc.exe", false},
      {"\\\\server\\share\\x.exe", false},
      {"calc.exe", false},
      {"ms-settings:privacy", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      // An option for the opener instead of a link.
      {"-x", false},
      {"--help", false},
      // No host.
      {"https://", false},
      {"https:///etc/passwd", false},
      {"http://:80/", false},
      {"https:example.com", false},
      // Characters that are not part of a URI.
      {"https://example.com/\nx", false},
      {"https://example.com/a b", false},
      {" https://example.com", false},
      {"https://example.com/\x1b]52;c;aGk=\x07", false},
      {"https://exa\xe2\x80\xaemple.com/", false},
      {"https://example.com\\@evil.example/", false},
      {"https://example.com/\"x", false},
      {"", false},
  };
  // A mismatch doesn't end the loop, so the printed URL tells which rows failed.
  for (const auto& c : cases) EXPECT_EQ(isWebLink(c.url), c.web) << c.url;
}

TEST(OpenBrowser, RefusesAnyOtherLinkWithItsEscapedForm) {
  // The link carries a raw escape byte (0x1b) that would clear a terminal if the message echoed it
  // unchanged.
  auto r = openBrowser("file:///etc/passwd\x1b[2J");
  ASSERT_FALSE(r);
  // The doubled backslash expects four visible characters, \x1b, in place of that byte.
  EXPECT_EQ(r.error().message(),
            "not opening \"file:///etc/passwd\\x1b[2J\" in a browser: only http and https links "
            "are opened");
}

}  // namespace
}  // namespace vx::platform
