// The workspace catalogue: fetching, lookup by name, vx ls, vx start, vx stop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"
#include "cli/command.h"

namespace vx::workspaces {

struct workspace {
  std::string Name;
  std::string Label;
  std::string Phase;
  std::string SSHURL;
  bool SSHReady = false;
};

// Decodes one record; missing keys stay empty, wrong types are errors.
Result<workspace> workspaceFromJSON(const json& v);
// The record with exactly the keys of the listing, in their order.
ojson workspaceToJSON(const workspace& w);

Result<std::vector<workspace>> fetchWorkspaces(Context& ctx);
// Exact name first, else the one workspace whose name begins with `name`.
Result<workspace> resolveWorkspace(Context& ctx, std::string_view name);

extern const cli::Command kLsCommand;
extern const cli::Command kStartCommand;
extern const cli::Command kStopCommand;

Result<int> cmdLs(Context& ctx, const Args& args);
Result<int> cmdStart(Context& ctx, const Args& args);
Result<int> cmdStop(Context& ctx, const Args& args);

}  // namespace vx::workspaces
