// vx update: replaces the running executable with the build the API base
// serves for this platform, once its digest matches the manifest's.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "base/version.h"
#include "cli/output.h"
#include "net/tunnel.h"
#include "platform/platform.h"
#include "service/config.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/state.h"
#include "update/update.h"
#include "update/version.h"

namespace vx::update {

namespace {

constexpr std::string_view kUpdateUsage = "usage: vx update";

// Asking for the manifest is all vx update waits for before it starts; a
// person is watching, so it may take longer than the daily check's.
constexpr auto kManifestDeadline = std::chrono::seconds(15);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr unsigned kExecutableMode = 0755;

// Where dpkg keeps its database unless DPKG_ADMINDIR says otherwise (as it
// does for dpkg itself).
constexpr std::string_view kDpkgAdminDir = "/var/lib/dpkg";

// A path as one word for a POSIX shell.
std::string shellWord(const std::string& s) {
  bool plain = !s.empty() && std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+").find(c) != std::string_view::npos;
  });
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string installHint(const std::string& api, const std::string& exe) {
  // Only printed: the user decides whether to run it.
  if (buildOS() == "windows") return "irm " + api + "/vx/install.ps1 | iex";
  // The build vx update downloads, put in place with the rights the
  // directory asks for.
  return fmt::format("f=$(mktemp) && curl -fsSLo \"$f\" {}/vx/{} && sudo install -m 0755 \"$f\" {}",
                     api, vxTarget(), shellWord(exe));
}

std::string dirOf(const std::string& path) {
  std::string dir = platform::parentDir(path);
  return dir.empty() ? "." : dir;
}

// The download's progress on a terminal's standard error, redrawn in place on
// one line and wiped when the download ends, so only the command's own lines stay.
class ProgressBar {
 public:
  explicit ProgressBar(Context& ctx)
      : on_(ctx.stderrIsTerminal), line_(ctx.err, cli::StatusLine::Wipe::blanks) {
    if (auto size = platform::terminalSize(platform::Stream::err)) width_ = size->cols;
  }
  ~ProgressBar() { clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(const DownloadProgress& p) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    bool complete = p.total && p.got >= *p.total;
    if (line_.shown() && !complete && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    std::chrono::duration<double> elapsed = now - start_;
    line_.show(progressLine(p, elapsed.count(), width_));
  }

  void clear() { line_.clear(); }

 private:
  bool on_;
  cli::StatusLine line_;
  int width_ = 80;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_;
};

// Until the swap begins, an interrupt cancels the download, and the command
// removes the temporary file (closed by then, so that every system lets it go)
// and ends with 128 + the signal, like any other command. Once the swap has
// begun, an interrupt is let pass, so that the executable is never left moved
// aside.
class InterruptGuard {
 public:
  const net::CancelToken& cancel() const { return cancel_; }
  // Whether the command must stop: an interrupt came before the swap.
  bool interrupted() const {
    std::lock_guard lock(mu_);
    return interrupted_;
  }
  // Begins the swap unless an interrupt came first.
  bool beginSwap() {
    std::lock_guard lock(mu_);
    swapping_ = !interrupted_;
    return swapping_;
  }
  int status() const { return 128 + watch_.signal(); }

 private:
  void onInterrupt() {
    std::lock_guard lock(mu_);
    if (swapping_) return;
    interrupted_ = true;
    cancel_.cancel();
  }

  mutable std::mutex mu_;
  bool interrupted_ = false;
  bool swapping_ = false;
  net::CancelToken cancel_;
  platform::InterruptWatch watch_{[this] { onInterrupt(); }};  // last: ends first
};

// Downloads the build into the temporary file: written, checked, flushed to
// the disk and closed, and only then made executable.
Result<> fetchInto(Context& ctx, const std::string& url, const std::string& tmp,
                   const std::string& digest, const net::CancelToken& cancel) {
  auto file = platform::FileWriter::open(tmp);
  if (!file) return fail(file.error());
  Result<> r;
  {
    ProgressBar bar(ctx);
    r = download(
        ctx.http(), url, [&](std::string_view piece) { return file->write(piece); }, digest,
        [&](const DownloadProgress& p) { bar.update(p); }, kMaxBuildBytes, &cancel);
  }
  if (r) r = file->sync();
  auto closed = file->close();
  if (r && !closed) r = closed;
  if (r) r = platform::setFileMode(tmp, kExecutableMode);
  return r;
}

}  // namespace

Result<int> cmdUpdate(Context& ctx, const Args& args) {
  if (!args.empty()) return failf("{}", kUpdateUsage);
  std::string api = service::apiBase(ctx.env);
  auto exe = selfPath(ctx);
  if (!exe) return fail(wrapf(exe.error(), "cannot find the running vx: {}", exe.error()));
  auto served = fetchServed(ctx.http(), api, kManifestDeadline);
  if (!served) {
    return fail(wrapf(served.error(), "cannot check {} for a newer vx: {}", api, served.error()));
  }
  if (served->digest.empty()) {
    return failf("{} does not serve vx for {}/{}", api, buildOS(), buildArch());
  }

  updateState stored = loadUpdateState(ctx.env);
  updateState next;
  next.Checked = ctx.now();
  next.API = api;
  next.Current = served->digest;
  next.Latest = served->digest;
  next.LatestVersion = served->version;
  next.SeenNotes = stored.SeenNotes;
  auto notes = unseenNotes(served->notes, stored.SeenNotes, served->version);
  if (newerVersion(served->version, stored.SeenNotes)) next.SeenNotes = served->version;

  if (auto self = hashFile(*exe); self && *self == served->digest) {
    saveUpdateState(ctx.env, next);
    ctx.out << fmt::format("vx {} is up to date.\n", currentVersion());
    printNotes(ctx.out, notes);
    return 0;
  }

  // A build the package manager installed is its to replace: dpkg would
  // otherwise still list the old one, and put it back on the next upgrade.
  if (buildOS() == "linux") {
    std::string admin = ctx.env.get("DPKG_ADMINDIR");
    if (auto owner = dpkgOwner(*exe, admin.empty() ? std::string(kDpkgAdminDir) : admin);
        !owner.empty()) {
      std::string what =
          served->version.empty() ? "a new build of vx" : fmt::format("vx {}", served->version);
      return failf(
          "{} is available; {} belongs to the {} package, so install it with the package "
          "manager (apt), not `vx update`",
          what, *exe, owner);
    }
  }

  std::string dir = dirOf(*exe);
  InterruptGuard guard;
  auto tmp = platform::makeTempFile(dir, ".vx-update-");
  if (!tmp) {
    return fail(wrapf(tmp.error(), "cannot write to {}: {}\nReinstall with:  {}", dir, tmp.error(),
                      installHint(api, *exe)));
  }
  auto fetched = fetchInto(ctx, api + "/vx/" + vxTarget(), *tmp, served->digest, guard.cancel());
  if (!fetched || !guard.beginSwap()) {
    (void)platform::removeFile(*tmp);
    if (guard.interrupted()) return guard.status();
    return fail(wrapf(fetched.error(), "download failed: {}", fetched.error()));
  }
  if (auto r = replaceExecutable(*exe, *tmp); !r) {
    (void)platform::removeFile(*tmp);
    return fail(wrapf(r.error(), "cannot replace {}: {}\nReinstall with:  {}", *exe, r.error(),
                      installHint(api, *exe)));
  }

  saveUpdateState(ctx.env, next);
  if (!served->version.empty() && served->version != currentVersion()) {
    ctx.out << fmt::format("Updated vx {} to {}.\n", currentVersion(), served->version);
  } else {
    ctx.out << "Updated vx.\n";
  }
  printNotes(ctx.out, notes);
  return 0;
}

namespace {
constexpr cli::HelpEntry kUpdateHelp[] = {
    {"update", "Replace vx with the build this host serves."}};
constexpr std::string_view kUpdateUsages[] = {kUpdateUsage};
}  // namespace

// No daily check before it: the command does the check itself.
constexpr cli::Command kUpdateCommand{
    .word = "update",
    .help = kUpdateHelp,
    .usage = kUpdateUsages,
    .updateCheck = false,
    .handler = cmdUpdate,
};

}  // namespace vx::update
