/*
 * Builds the manual page from the real command table and checks its roff text: the heading, sample
 * paragraphs with their escapes and fonts, the number of tagged paragraphs, and that a second
 * build gives the same bytes.
 */
#include <gtest/gtest.h>

#include "cli/app.h"
#include "cli/help.h"
#include "usage/manpage.h"

namespace vx::usage {
namespace {

TEST(ManPage, CarriesEveryEntryOfTheHelpScreen) {
  std::string page = manPage(cli::commandTable(), "1.0.1");
  EXPECT_TRUE(page.find(".TH VX 1 \"\" \"vx 1.0.1\" \"User Commands\"\n") != std::string::npos);
  EXPECT_NE(page.find("\nvx \\- Orvanta workspace CLI\n"), std::string::npos);
  // Each minus sign becomes "\-", brackets stay in the plain font, and only the placeholder is in
  // italics.
  EXPECT_NE(page.find("\n\\fBvx\\fR \\fBhost\\fR \\fBrdp\\fR [\\fB\\-\\-no\\-launch\\fR] "
                      "\\fI<name>\\fR\nOpen a Windows desktop in your own RDP client (mstsc,\n"
                      "Windows App, xfreerdp); \\-\\-no\\-launch only prints where to connect.\n"),
            std::string::npos);
  EXPECT_NE(page.find("[\\fB\\-o\\fR \\fIjson|yaml|name\\fR]"), std::string::npos);
  EXPECT_NE(page.find("\\fBVX_CLIENT_ID\\fR, \\fBVX_CLIENT_SECRET\\fR\n"
                      "Machine identity credential for \\fBvx login \\-\\-service\\fR."),
            std::string::npos);
  EXPECT_NE(page.find(".TP\n\\fBVX_DEBUG\\fR\nSet to 1 to trace on standard error"),
            std::string::npos);
  size_t paragraphs = 0;
  for (size_t at = page.find(".TP\n"); at != std::string::npos; at = page.find(".TP\n", at + 1)) {
    ++paragraphs;
  }
  size_t entries = 0;
  for (const cli::Command* c : cli::commandTable()) entries += c->help.size();
  // At least, not exactly: the VX_DEBUG entry and the FILES section add tagged paragraphs of their
  // own.
  EXPECT_GE(paragraphs, entries + cli::helpEnvironment().size());
  // No text line may start with a roff control character.
  for (size_t at = 0; at < page.size();) {
    size_t end = page.find('\n', at);
    std::string_view line(page.data() + at, end - at);
    if (!line.empty() && line[0] == '\'') ADD_FAILURE() << line;
    at = end + 1;
  }
  EXPECT_EQ(manPage(cli::commandTable(), "1.0.1"), page);
}

}  // namespace
}  // namespace vx::usage
