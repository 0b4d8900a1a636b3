// The pieces of vx update that fetch a build and put it in place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/manifest.h"

namespace vx::net {
class HttpClient;
class CancelToken;
}  // namespace vx::net

namespace vx::update {

// A build is a few MiB; an answer past this is not one, whatever it announces.
constexpr uint64_t kMaxBuildBytes = uint64_t(256) << 20;

struct DownloadProgress {
  uint64_t got = 0;
  std::optional<uint64_t> total;  // the announced length, when there was one
};

// GETs `url` within 5 minutes, without credentials, into `out`, hashing on
// the way, and fails unless the body hashes to `expected` (lower-case hex)
// and stays within `maxBytes`. `progress`, when set, hears of every piece;
// cancelling `cancel` ends the download at once (ErrorKind::cancelled).
Result<> download(net::HttpClient& http, const std::string& url,
                  const std::function<Result<>(std::string_view)>& out, std::string_view expected,
                  const std::function<void(const DownloadProgress&)>& progress = {},
                  uint64_t maxBytes = kMaxBuildBytes, const net::CancelToken* cancel = nullptr);
// Moves the executable aside to exe + ".old" and the downloaded file into its
// place; puts the old one back when the second move fails. An ".old" that
// cannot be removed (on Windows, a build still running from it) is moved out
// of the way first, to exe + "." + 16 hex digits + ".old".
Result<> replaceExecutable(const std::string& exe, const std::string& downloaded);
// The Debian package whose files include `path`, by dpkg's database under
// `adminDir` (normally /var/lib/dpkg); "" when none does or the database
// cannot be read. A multi-arch name ("vx:amd64") comes back without its
// architecture.
std::string dpkgOwner(const std::string& path, const std::string& adminDir);

// Removes the builds that updates left beside `exe`: exe + ".old" and, with
// `movedAside`, those moved out of its way. One that is still running stays
// for a later run.
void removeOldBuilds(const std::string& exe, bool movedAside);
// "\nNew in vx:" and one "  - " line per note; nothing without notes.
void printNotes(std::ostream& out, const std::vector<whatsNewItem>& notes);

// The progress bar's line for a terminal `width` columns wide, `seconds`
// after the download began.
std::string progressLine(const DownloadProgress& p, double seconds, int width);

}  // namespace vx::update
