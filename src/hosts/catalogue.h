// The hosts shared with the user: their records, the list, the choice of one
// host by a typed name, and the WebSocket URL of a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::hosts {

// One element of the service's host list.
struct remoteHost {
  long long ID = 0;
  std::string DisplayName;
  std::string Address;
  long long Port = 0;
  std::string LoginUser;
  std::vector<std::string> Tags;
  std::optional<std::string> LastSeenAt;  // as received; none for null or absent
  bool HasBMC = false;
  std::string BMCRole;
  std::string Class;
  std::string LoginDomain;
  std::string CredentialMode;
  bool Clipboard = false;
  bool Sound = false;
  bool Microphone = false;
  bool Camera = false;

  // The serial console may be opened.
  bool console() const { return HasBMC && BMCRole == "control"; }
  // A Windows desktop, reached through an RDP client.
  bool desktop() const { return Class == "rdp"; }
  // DOMAIN\user, or the user alone without a domain.
  std::string windowsLogin() const {
    return LoginDomain.empty() ? LoginUser : LoginDomain + "\\" + LoginUser;
  }
};

// The ticket for a terminal or console session.
struct hostSession {
  std::string SessionID;
  std::string ExpiresAt;
  std::string Address;
  std::string LoginUser;
  std::string WSURL;
};

Result<remoteHost> hostFromJSON(const json& v);
ojson hostToJSON(const remoteHost& h);
Result<hostSession> sessionFromJSON(const json& v);

struct HostArgs {
  bool list = false;
  bool console = false;
  std::string name;
};
// The forms of `vx host` after the output flag was taken out.
Result<HostArgs> parseHostArgs(const Args& args);
// vx host's usage errors: its forms, and a format where no list is printed.
inline constexpr std::string_view kHostUsage =
    "usage: vx host [ls] [-o json|yaml|name] | vx host [console] <name> | vx host rdp "
    "[--no-launch] <name>";
inline constexpr std::string_view kHostFormatUsage = "usage: vx host [ls] -o json|yaml|name";

Result<std::vector<remoteHost>> fetchHosts(Context& ctx);
Result<int> cmdHostList(Context& ctx, std::string_view format);
// The host a typed name picks: an exact display name first, else the only
// one that begins with it.
Result<remoteHost> resolveHost(Context& ctx, std::string_view name);
// The WebSocket URL of a session path handed out by the service.
Result<std::string> hostWSURL(std::string_view apiBase, std::string_view sessionPath);

}  // namespace vx::hosts
