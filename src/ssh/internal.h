// Pieces of the SSH commands that are pure functions over values, shared by
// the command files and their unit tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspaces/workspaces.h"

namespace vx::ssh {

// --- key registration ---

// Makes sure the device key exists and the service lists its fingerprint,
// registering the key otherwise.
Result<> ensureKeyRegistered(Context& ctx);

// --- vx ssh ---

// The arguments `vx ssh` gives to ssh: the fixed options for the loopback
// port, then the user's own arguments. An -o value is read as a configuration
// line, so the known-hosts path goes in double quotes (a space would split
// it); a path the quotes cannot carry is an error.
Result<std::vector<std::string>> sshArguments(int port, std::string_view keyFile,
                                              std::string_view knownHostsFile,
                                              std::string_view workspaceName, const Args& userArgs);

// Whether `vx ssh-proxy`'s argument is a tunnel URL rather than a workspace name.
bool isTunnelURL(std::string_view arg);

// --- generated SSH configuration ---

inline constexpr std::string_view kBeginMarker = "# >>> vx-managed (do not edit) >>>";
inline constexpr std::string_view kEndMarker = "# <<< vx-managed <<<";

// The text without the managed block. A begin marker without an end marker
// after it is an error: guessing where a hand-edited block ends could drop
// the user's own lines.
Result<std::string> stripManagedBlock(std::string_view text);

// Whether a workspace name can stand unquoted in a Host line and as a
// ProxyCommand argument without ssh or the shell reading anything into it.
bool safeHostName(std::string_view name);

// A path written in double quotes for an ssh_config line, or an error when
// the path holds characters that the quoting cannot carry safely.
Result<std::string> configPath(std::string_view path);

// Whether `host` matches one OpenSSH host pattern: `*` stands for any run of
// characters, `?` for one; letters match either case (ssh lower-cases both).
bool hostPatternMatches(std::string_view pattern, std::string_view host);

// A Host line of the user's own configuration that also applies to a workspace.
struct HostOverlap {
  int line = 0;          // 1-based, in `text`
  std::string patterns;  // the line's patterns as written
  std::string workspace;
};

// For each of `workspaces` (in order), the first Host line of `text` that
// applies to it by OpenSSH's rules: patterns separated by white space (a
// comma is part of a Host pattern, as ssh reads it), a matching `!pattern`
// ruling the line out. A bare `*` counts for
// nothing (its options are meant for every host), and Match blocks are not
// looked at.
std::vector<HostOverlap> userHostOverlaps(std::string_view text,
                                          const std::vector<std::string>& workspaces);

struct GeneratedConfig {
  std::string text;
  int hosts = 0;                     // host blocks written
  std::vector<std::string> skipped;  // workspace names left out as unsafe
};

// The file `vx install-config` writes into the configuration directory.
Result<GeneratedConfig> buildSSHConfig(const std::vector<workspaces::workspace>& list,
                                       std::string_view keyFile, std::string_view program,
                                       std::string_view knownHostsFile);

// The block placed at the top of ~/.ssh/config, with its trailing empty line.
Result<std::string> managedBlock(std::string_view includeFile);

// --- vx forward ---

inline constexpr std::string_view kDefaultListen = "0.0.0.0:7683";
inline constexpr std::string_view kDefaultTarget = "127.0.0.1:2222";

struct ForwardArgs {
  std::string listen{kDefaultListen};
  std::string target{kDefaultTarget};
};
Result<ForwardArgs> parseForwardArgs(const Args& args);

}  // namespace vx::ssh
