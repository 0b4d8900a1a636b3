// The help screen is generated from one table so that its columns can't drift:
// synopses start at "  vx ", descriptions at column 32, environment
// descriptions at column 17, and long names stand alone on their line.
#include "cli/help.h"

#include <array>

#include "base/version.h"

namespace vx::cli {

namespace {

using Entry = HelpEntry;

constexpr std::array kCommands = {
    Entry{"login [--api URL] [--no-browser]", "Sign in (device-code); stores a token."},
    Entry{"login --service [--api URL]", "Sign in as a machine identity for CI/automation,",
          "using VX_CLIENT_ID and VX_CLIENT_SECRET. No browser."},
    Entry{"status [--api URL]", "Show who you are signed in as and token expiry."},
    Entry{"logout [--all]", "Revoke CLI tokens (all devices); --all drops the key."},
    Entry{"sessions [-o json|yaml|name]", "List the devices signed in to the CLI."},
    Entry{"sessions revoke <id>", "Sign one device out."},
    Entry{"ls [-o json|yaml|name]", "List your workspaces."},
    Entry{"start <workspace> [--wait] [--timeout 15m]",
          "Start a stopped workspace; --wait returns once it is up."},
    Entry{"stop <workspace>", "Stop a workspace. Its files stay; its GPU is released."},
    Entry{"ssh <workspace> [args]", "Connect over SSH (sets up a key automatically)."},
    Entry{"host [-o json|yaml|name]", "List the remote hosts you can reach."},
    Entry{"host <name>", "Open a terminal on one."},
    Entry{"host console <name>", "Open its serial console, through its management controller."},
    Entry{"host rdp [--no-launch] <name>", "Open a Windows desktop in your own RDP client (mstsc,",
          "Windows App, xfreerdp); --no-launch only prints where to connect."},
    Entry{"kube [-o json|yaml|name]", "List the Kubernetes clusters you can use."},
    Entry{"kube login <cluster>", "Add one to your kubeconfig and switch to it."},
    Entry{"kube doctor <cluster>", "Find out why a cluster does not connect."},
    Entry{"kube token <cluster-id>", "Print a cluster pass (kubectl calls this)."},
    Entry{"install-config [--remove]", "Add workspaces to ~/.ssh/config (VS Code, scp, rsync)."},
    Entry{"ssh-proxy <ws|wss-url>", "SSH ProxyCommand bridge (used internally)."},
    Entry{"update", "Replace vx with the build this host serves."},
    Entry{"version", "Print this vx's version."},
    Entry{"help <command>", "Show the usage for one command."},
};

constexpr size_t kDescColumn = 31;  // descriptions start 31 characters in
constexpr size_t kEnvColumn = 16;   // environment descriptions start 16 characters in

// A head that leaves no space before the description column stands alone.
void appendEntry(std::string& out, std::string_view head, std::string_view line1,
                 std::string_view line2, size_t column) {
  out += head;
  if (head.size() < column) {
    out.append(column - head.size(), ' ');
  } else {
    out += '\n';
    out.append(column, ' ');
  }
  out += line1;
  out += '\n';
  if (!line2.empty()) {
    out.append(column, ' ');
    out += line2;
    out += '\n';
  }
}

std::span<const Entry> envEntries() {
  static const std::string api =
      "API base (default " + std::string(defaultAPIOrigin()) + "); --api overrides.";
  static const Entry env[] = {
      {"VX_API_URL", api},
      {"VX_CONFIG_DIR", "Config dir (default ~/.config/vx)."},
      {"VX_SERVICE_TOKEN", "A vx-svc token to use directly, ahead of the stored token (CI)."},
      {"VX_CLIENT_ID, VX_CLIENT_SECRET", "Machine identity credential for `vx login --service`."},
      {"VX_EXPIRY_WARN_HOURS",
       "Warn this many hours before the token expires (default 24; 0 off)."},
      {"VX_NO_UPDATE_CHECK", "Set to anything to stop the daily check for a newer vx."},
  };
  return env;
}

std::string buildHelp() {
  std::string out = "vx - Orvanta workspace CLI\n\nUsage:\n";
  for (const Entry& e : kCommands) {
    std::string head = "  vx " + std::string(e.synopsis);
    appendEntry(out, head, e.line1, e.line2, kDescColumn);
  }
  out += "\nEnv:\n";
  for (const Entry& e : helpEnvironment()) {
    std::string head = "  " + std::string(e.synopsis);
    appendEntry(out, head, e.line1, {}, kEnvColumn);
  }
  return out;
}

}  // namespace

std::span<const HelpEntry> helpCommands() {
  return kCommands;
}
std::span<const HelpEntry> helpEnvironment() {
  return envEntries();
}

const std::string& helpScreen() {
  static const std::string text = buildHelp();
  return text;
}

std::string commandHelp(std::string_view command) {
  const std::string& screen = helpScreen();
  std::string result;
  bool on = false;
  for (size_t pos = 0; pos < screen.size();) {
    size_t end = screen.find('\n', pos);
    end = end == std::string::npos ? screen.size() : end + 1;
    std::string_view line(screen.data() + pos, end - pos);
    pos = end;
    if (line.starts_with("  vx ")) {
      std::string_view rest = line.substr(5);
      size_t wordEnd = rest.find_first_of(" \t\n");
      on = rest.substr(0, wordEnd) == command;
    } else if (!line.starts_with("    ")) {
      on = false;
    }
    if (on) result += line;
  }
  if (result.empty()) return screen;
  return "Usage:\n" + result;
}

bool isHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

bool wantsHelp(std::string_view command, const Args& rest) {
  if (command == "-h" || command == "help" || command == "--help" || command == "forward" ||
      command == "ssh-proxy") {
    return false;
  }
  if (command == "ssh") return !rest.empty() && isHelpFlag(rest[0]);
  for (const auto& a : rest) {
    if (a == "--") return false;
    if (isHelpFlag(a)) return true;
  }
  return false;
}

bool quietCommand(std::string_view command, const Args& rest) {
  static constexpr std::array<std::string_view, 8> quiet = {
      "-h", "help", "--help", "update", "forward", "version", "--version", "ssh-proxy"};
  for (auto q : quiet) {
    if (command == q) return true;
  }
  return command == "kube" && !rest.empty() && rest[0] == "token";
}

}  // namespace vx::cli
