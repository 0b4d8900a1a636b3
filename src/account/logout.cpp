// vx logout: revoke first, then delete. Local files go only once the service
// has confirmed the revocation (or said the token was dead already), so a
// failed call never leaves someone thinking a live token is gone.
#include <fmt/core.h>

#include "account/account.h"
#include "base/text.h"
#include "platform/platform.h"
#include "service/api.h"
#include "service/config.h"

namespace vx::account {

namespace {

constexpr std::string_view kLogoutUsageLine = "usage: vx logout [--all] [--api URL]";

// Removes one file, reporting failures other than absence and noting the
// file in `removed` only when this run deleted it.
void removeReported(Context& ctx, const std::string& path, std::vector<std::string>& removed) {
  auto r = platform::removeFile(path);
  if (!r) {
    ctx.err << fmt::format("vx: could not remove {}: {}\n", path, r.error());
  } else if (*r) {
    removed.push_back(path);
  }
}

}  // namespace

Result<int> cmdLogout(Context& ctx, const Args& args) {
  bool all = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--all" || args[i] == "-a") {
      all = true;
    } else if (args[i] == "--api" && i + 1 < args.size()) {
      // Every later lookup of the API base, the revocation's included, sees it.
      ctx.env.set("VX_API_URL", args[++i]);
    } else {
      return failf("{}", kLogoutUsageLine);
    }
  }

  if (service::bearerToken(ctx.env).empty()) {
    ctx.out << "Not logged in.\n";
    return 0;
  }
  if (auto r = service::authedJSON(ctx, "POST", "/api/vx/logout"); r) {
    ctx.out << "Signed out. CLI tokens revoked on every device.\n";
  } else if (r.error().is(ErrorKind::notAuthorized)) {
    ctx.out << "Token was already expired or revoked. Cleaning up locally.\n";
  } else {
    return failf(
        "could not revoke the token, so nothing was deleted: {}\n"
        "  Your credential is unchanged. Try again, or delete {} by hand\n"
        "  knowing that copies of it stay valid until it expires.",
        r.error(), service::tokenPath(ctx.env));
  }
  ctx.out.flush();

  std::vector<std::string> removed;
  removeReported(ctx, service::tokenPath(ctx.env), removed);
  removeReported(ctx, service::knownHostsPath(ctx.env), removed);
  std::string kube = service::kubeCacheDir(ctx.env);
  if (auto r = platform::removeTree(kube); !r) {
    ctx.err << fmt::format("vx: could not remove {}: {}\n", kube, r.error());
  }
  if (all) {
    removeReported(ctx, service::keyPath(ctx.env), removed);
    removeReported(ctx, service::pubPath(ctx.env), removed);
    ctx.out << "Removed the local SSH key. It stays registered on your\n"
               "account until you remove it in Settings.\n";
  }
  for (const auto& path : removed) ctx.out << fmt::format("  removed {}\n", path);
  if (!all && !service::readFileTrim(service::pubPath(ctx.env)).empty()) {
    ctx.out << "Kept your SSH key (`vx logout --all` removes it too).\n";
  }
  return 0;
}

namespace {
constexpr cli::HelpEntry kLogoutHelp[] = {
    {"logout [--all]", "Revoke CLI tokens (all devices); --all drops the key."},
};
constexpr std::string_view kLogoutUsage[] = {kLogoutUsageLine};
constexpr cli::FlagSpec kLogoutFlags[] = {{"--all", "", "-a"}, {"--api", "URL"}};
}  // namespace

constexpr cli::Command kLogoutCommand{
    .word = "logout",
    .help = kLogoutHelp,
    .usage = kLogoutUsage,
    .flags = kLogoutFlags,
    .handler = cmdLogout,
};

}  // namespace vx::account
