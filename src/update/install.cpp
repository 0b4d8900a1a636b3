// Fetching a build against its digest, putting it in place of the running
// executable, and the lines vx update prints about it.
#include "update/install.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/core.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "net/http.h"
#include "platform/platform.h"

namespace vx::update {

namespace {
// A build downloads in seconds; this only ends one that has stalled.
constexpr auto kDownloadDeadline = std::chrono::minutes(5);
// The body of an error answer is not used; reading stops here.
constexpr size_t kMaxErrorBody = 4096;

std::string sizeText(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < (uint64_t(1) << 20)) return fmt::format("{:.1f} KiB", double(bytes) / 1024);
  return fmt::format("{:.1f} MiB", double(bytes) / double(uint64_t(1) << 20));
}
}  // namespace

Result<> download(net::HttpClient& http, const std::string& url,
                  const std::function<Result<>(std::string_view)>& out, std::string_view expected,
                  const std::function<void(const DownloadProgress&)>& progress, uint64_t maxBytes,
                  const net::CancelToken* cancel) {
  crypto::Sha256 hasher;
  DownloadProgress p;
  auto tooLong = [&] {
    return failf("the answer is longer than {}, too long for a build of vx", sizeText(maxBytes));
  };
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = kDownloadDeadline;
  req.maxBody = kMaxErrorBody;
  req.cancel = cancel;
  req.onStreamHead = [&](const net::HttpResponse& head) -> Result<> {
    std::string announced = head.header("Content-Length");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), n);
    if (!announced.empty() && ec == std::errc() && end == announced.data() + announced.size()) {
      if (n > maxBytes) return tooLong();
      p.total = n;
    }
    if (progress) progress(p);
    return {};
  };
  req.bodySink = [&](std::string_view piece) -> Result<> {
    if (piece.size() > maxBytes - p.got) return tooLong();
    if (auto r = out(piece); !r) return r;
    if (auto r = hasher.update(piece); !r) return r;
    p.got += piece.size();
    if (progress) progress(p);
    return {};
  };
  auto res = http.send(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return failf("HTTP {}", res->status);
  auto digest = hasher.finish();
  if (!digest) return fail(digest.error());
  // Both sides are lower-case hex: the manifest's digest was refused otherwise.
  if (hexEncode(*digest) != expected) return failf("checksum does not match the host's manifest");
  return {};
}

namespace {
constexpr size_t kAsideTagBytes = 8;  // 16 hex digits: a name no other file has

// Whether `name` is one of the names an ".old" beside the executable named
// `exeName` is moved out of the way to.
bool isMovedAsideName(std::string_view name, std::string_view exeName) {
  if (!name.starts_with(exeName)) return false;
  name.remove_prefix(exeName.size());
  if (name.size() != 1 + 2 * kAsideTagBytes + 4 || name.front() != '.' || !name.ends_with(".old"))
    return false;
  std::string_view tag = name.substr(1, 2 * kAsideTagBytes);
  return std::ranges::all_of(
      tag, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

void removeOldBuilds(const std::string& exe, bool movedAside) {
  (void)platform::removeFile(exe + ".old");
  if (!movedAside) return;
  std::filesystem::path path(exe);
  std::string dir = path.parent_path().string(), name = path.filename().string();
  auto found = platform::findFiles(dir.empty() ? "." : dir, name + ".", ".old");
  if (!found) return;
  for (const auto& f : *found) {
    if (isMovedAsideName(f, name)) (void)platform::removeFile((path.parent_path() / f).string());
  }
}

Result<> replaceExecutable(const std::string& exe, const std::string& downloaded) {
  std::string backup = exe + ".old";
  removeOldBuilds(exe, true);
  if (platform::fileExists(backup)) {
    // Windows keeps the file of a running program; the program still running
    // from it cannot stop this update, so the file moves out of the way.
    if (auto tag = platform::secureRandom(kAsideTagBytes)) {
      (void)platform::renameFile(backup, fmt::format("{}.{}.old", exe, hexEncode(*tag)));
    }
  }
  // A running program cannot be overwritten on every system, but it can be
  // moved: aside first, then the new one in.
  if (auto r = platform::renameFile(exe, backup); !r) return r;
  if (auto r = platform::renameFile(downloaded, exe); !r) {
    (void)platform::renameFile(backup, exe);
    return r;
  }
  return {};
}

void printNotes(std::ostream& out, const std::vector<whatsNewItem>& notes) {
  if (notes.empty()) return;
  out << "\nNew in vx:\n";
  for (const auto& n : notes) out << "  - " << n.Text << '\n';
}

std::string progressLine(const DownloadProgress& p, double seconds, int width) {
  std::string rate = seconds > 0 ? "  " + sizeText(uint64_t(double(p.got) / seconds)) + "/s" : "";
  if (!p.total) return fmt::format("Downloading vx  {}{}", sizeText(p.got), rate);
  uint64_t total = std::max<uint64_t>(*p.total, 1);
  double done = std::min(1.0, double(p.got) / double(total));
  std::string figures =
      fmt::format("{:3}%  {} of {}{}", int(done * 100), sizeText(p.got), sizeText(*p.total), rate);
  // The bar takes what the figures leave of the line, within limits; the
  // last column stays free so that the terminal does not wrap.
  int room = width - 1 - int(figures.size()) - 3;
  int bar = std::clamp(room, 10, 40);
  int filled = int(done * bar);
  return fmt::format("[{}{}] {}", std::string(size_t(filled), '#'),
                     std::string(size_t(bar - filled), '-'), figures);
}

}  // namespace vx::update
