// The state of the daily update check ("update.json" in the configuration
// directory) and the digest of the running program that it is compared with.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vx::update {

struct updateState {
  std::optional<TimePoint> Checked;  // when the manifest was last asked for
  std::string API;                   // the API base of that check
  std::string Current;               // digest of the running program then
  std::string Latest;                // digest of the served build; "" when unknown
  std::string LatestVersion;         // the served version, when it was valid
  std::string SeenNotes;             // newest version whose release notes were shown
};

std::string updateStatePath(const Env& env);
// The stored state; empty fields when the file is missing, unreadable or not
// JSON, and for each field of the wrong type.
updateState loadUpdateState(const Env& env);
// Writes the state whole; failures are ignored, the check just runs again.
void saveUpdateState(const Env& env, const updateState& s);
std::string encodeUpdateState(const updateState& s);

// The running executable with symbolic links resolved, as the context knows it.
Result<std::string> selfPath(const Context& ctx);
// Lower-case hex SHA-256 of a file's content.
Result<std::string> hashFile(const std::string& path);
Result<std::string> selfHash(const Context& ctx);

}  // namespace vx::update
