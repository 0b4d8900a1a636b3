// The manifest the service publishes at /vx/manifest.json: the digest of the
// current build per platform, its version and the release notes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::net {
class HttpClient;
}

namespace vx::update {

struct whatsNewItem {
  std::string Since;  // the version that brought the change
  std::string Text;   // one line
};

// The manifest's name for this build: "vx-linux-amd64", "vx-windows-amd64.exe".
std::string vxTarget();

struct ServedBuild {
  std::string digest;   // lower-case hex SHA-256; "" when nothing valid is served
  std::string version;  // "" unless a valid version text
  std::vector<whatsNewItem> notes;
};

// The manifest's answers are small; a longer one is cut here and then fails to decode.
constexpr size_t kMaxManifestBytes = 65536;

// Reads apiBase + "/vx/manifest.json" within `timeout` (connection, headers and
// body), without credentials. A manifest without a well-formed digest for this
// build is no error: it serves nothing for it.
Result<ServedBuild> fetchServed(net::HttpClient& http, const std::string& apiBase,
                                std::chrono::milliseconds timeout);
// A manifest's body, decoded as fetchServed does (its first JSON value counts).
Result<ServedBuild> decodeManifest(std::string_view body);
// The release notes of a manifest; none unless a list of {since, text} records.
std::vector<whatsNewItem> parseWhatsNew(const json& raw);
// The notes newer than `seen` and not newer than `latest`, in order, with
// their text cleaned to one line; notes left empty by the cleaning go.
std::vector<whatsNewItem> unseenNotes(const std::vector<whatsNewItem>& notes, std::string_view seen,
                                      std::string_view latest);

}  // namespace vx::update
