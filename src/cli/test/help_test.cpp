#include <gtest/gtest.h>

#include "cli/help.h"

namespace vx::cli {
namespace {

TEST(HelpScreen, LayoutRules) {
  const std::string& s = helpScreen();
  EXPECT_TRUE(s.starts_with("vx - Orvanta workspace CLI\n\nUsage:\n"));
  EXPECT_NE(s.find("\n  vx status [--api URL]        Show who"), std::string::npos);
  EXPECT_NE(s.find("\n  vx install-config [--remove] Add workspaces"), std::string::npos);
  EXPECT_NE(s.find("\n  vx login [--api URL] [--no-browser]\n"
                   "                               Sign in (device-code); stores a token.\n"),
            std::string::npos);
  EXPECT_NE(s.find("\n  VX_CONFIG_DIR Config dir"), std::string::npos);
  EXPECT_NE(s.find("\n  VX_SERVICE_TOKEN\n                A vx-svc token"), std::string::npos);
  EXPECT_EQ(s.find('\t'), std::string::npos);
  EXPECT_EQ(s.back(), '\n');
}

TEST(CommandHelp, CutsEntries) {
  EXPECT_EQ(
      commandHelp("login"),
      "Usage:\n"
      "  vx login [--api URL] [--no-browser]\n"
      "                               Sign in (device-code); stores a token.\n"
      "  vx login --service [--api URL]\n"
      "                               Sign in as a machine identity for CI/automation,\n"
      "                               using VX_CLIENT_ID and VX_CLIENT_SECRET. No browser.\n");
  EXPECT_EQ(commandHelp("ssh"),
            "Usage:\n  vx ssh <workspace> [args]    Connect over SSH (sets up a key "
            "automatically).\n");
  std::string host = commandHelp("host");
  EXPECT_NE(host.find("--no-launch only prints"), std::string::npos);
  EXPECT_NE(host.find("host console <name>"), std::string::npos);
  EXPECT_EQ(commandHelp("list"), helpScreen());
  EXPECT_EQ(commandHelp("nothing"), helpScreen());
}

TEST(Dispatch, HelpScanAndQuietCommands) {
  struct Case {
    std::string cmd;
    Args rest;
    bool help;
  } cases[] = {
      {"ls", {"-h"}, true},         {"start", {"ws", "--wait", "--help"}, true},
      {"ls", {"--", "-h"}, false},  {"ssh", {"-h"}, true},
      {"ssh", {"ws", "-h"}, false}, {"ssh-proxy", {"-h"}, false},
      {"forward", {"-h"}, false},   {"bogus", {"-h"}, true},
      {"version", {"-h"}, true},    {"help", {"-h"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wantsHelp(c.cmd, c.rest), c.help) << c.cmd;
  EXPECT_TRUE(quietCommand("kube", {"token", "x"}));
  EXPECT_FALSE(quietCommand("kube", {"tokens"}));
  EXPECT_FALSE(quietCommand("kube", {}));
  EXPECT_TRUE(quietCommand("ssh-proxy", {}));
  EXPECT_FALSE(quietCommand("bogus", {}));
}

}  // namespace
}  // namespace vx::cli
