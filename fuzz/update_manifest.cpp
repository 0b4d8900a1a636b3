// The update manifest as the service (or whatever answers in its place) serves
// it: any body is either refused or read into a build that holds only what the
// update check and vx update may trust.
#include <algorithm>
#include <string>

#include "check.h"
#include "update/manifest.h"
#include "update/version.h"

using namespace vx;
using vx::fuzz::require;

namespace {
bool lowerHex(const std::string& s) {
  return std::ranges::all_of(
      s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fetchServed reads no more than this of the body.
  std::string_view body = fuzz::text(data, std::min(size, update::kMaxManifestBytes));
  auto served = update::decodeManifest(body);
  if (!served) {
    require(!served.error().message().empty(), "a refused manifest says why");
    return 0;
  }
  const std::string& digest = served->digest;
  require(digest.empty() || (digest.size() == 64 && lowerHex(digest)),
          "the digest is empty or 64 lower-case hex digits");
  require(served->version.empty() || update::validVersion(served->version) == served->version,
          "the version is empty or a version text");
  require(!digest.empty() || (served->version.empty() && served->notes.empty()),
          "nothing but the digest's absence comes from a manifest that serves no build");
  // The notes vx update would print for a user who has seen none.
  for (const auto& n : update::unseenNotes(served->notes, "", served->version)) {
    require(!n.Text.empty(), "a note shown has text");
    require(
        std::ranges::none_of(n.Text, [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }),
        "a note shown is one line without control characters");
    require(update::versionParts(n.Since).has_value(), "a note shown names a version");
    require(!update::newerVersion(n.Since, served->version),
            "a note shown is not newer than the served version");
  }
  return 0;
}
