// update.json: read and written whole; a file that is missing or damaged
// reads as empty, which only means the next check is due.
#include "update/state.h"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "platform/platform.h"
#include "service/config.h"

namespace vx::update {

std::string updateStatePath(const Env& env) {
  return platform::joinPath({service::configDir(env), "update.json"});
}

updateState loadUpdateState(const Env& env) {
  updateState s;
  auto text = platform::readFile(updateStatePath(env));
  if (!text) return s;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return s;
  std::string checked;
  if (readField(*doc, "checked", checked)) s.Checked = parseRFC3339(checked);
  // Each field on its own: one of the wrong type stays empty, the rest count.
  (void)readField(*doc, "api", s.API);
  (void)readField(*doc, "current", s.Current);
  (void)readField(*doc, "latest", s.Latest);
  (void)readField(*doc, "latest_version", s.LatestVersion);
  (void)readField(*doc, "seen_notes", s.SeenNotes);
  return s;
}

std::string encodeUpdateState(const updateState& s) {
  ojson o = ojson::object();
  // A state that was never checked carries the zero time, as a fresh record
  // would; so does one read with the zero time, which the clock cannot hold.
  o["checked"] = s.Checked && !isZeroTime(*s.Checked) ? formatRFC3339Local(*s.Checked)
                                                      : "0001-01-01T00:00:00Z";
  o["api"] = s.API;
  o["current"] = s.Current;
  o["latest"] = s.Latest;
  if (!s.LatestVersion.empty()) o["latest_version"] = s.LatestVersion;
  if (!s.SeenNotes.empty()) o["seen_notes"] = s.SeenNotes;
  return encodeJSON(o);
}

void saveUpdateState(const Env& env, const updateState& s) {
  (void)platform::savePrivateFile(updateStatePath(env), encodeUpdateState(s));
}

Result<std::string> selfPath(const Context& ctx) {
  if (!ctx.executablePath) return failf("the running executable is not known");
  return ctx.executablePath();
}

Result<std::string> hashFile(const std::string& path) {
  // In pieces: the executable is over ten MiB, and it is hashed before every
  // checked command while an update is pending; reading it whole into one
  // growing buffer cost several times the hashing.
  crypto::Sha256 hasher;
  if (auto r = platform::readFilePieces(
          path, [&](std::string_view piece) { return hasher.update(piece); });
      !r) {
    return fail(r.error());
  }
  auto digest = hasher.finish();
  if (!digest) return fail(digest.error());
  return hexEncode(*digest);
}

Result<std::string> selfHash(const Context& ctx) {
  auto path = selfPath(ctx);
  if (!path) return fail(path.error());
  return hashFile(*path);
}

}  // namespace vx::update
