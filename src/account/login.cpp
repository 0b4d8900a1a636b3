// vx login: the device-code flow for people and the client-credentials flow
// for automation. Nothing is stored until the service hands out a token, so a
// failed or interrupted sign-in leaves the previous one in place.
#include <chrono>

#include <fmt/core.h>

#include "account/account.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/output.h"
#include "platform/platform.h"
#include "service/api.h"
#include "service/config.h"
#include "service/key.h"

namespace vx::account {

namespace {

using std::chrono::seconds;

constexpr std::string_view kLoginUsageLine =
    "usage: vx login [--api URL] [--no-browser] | vx login --service [--api URL]";
// Used when the service leaves out the poll interval or the attempt's life.
constexpr seconds kDefaultPollInterval{5};
constexpr seconds kDefaultAttemptLife{600};

struct LoginArgs {
  std::string api;
  bool noBrowser = false;
  bool serviceFlow = false;
};

Result<LoginArgs> parseLoginArgs(const Args& args) {
  LoginArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--api") {
      if (i + 1 >= args.size()) return failf("{}", kLoginUsageLine);
      a.api = args[++i];
    } else if (arg == "--no-browser") {
      a.noBrowser = true;
    } else if (arg == "--service") {
      a.serviceFlow = true;
    } else {
      return failf("{}", kLoginUsageLine);
    }
  }
  return a;
}

// The answers of the sign-in endpoints are plain JSON objects; one that does
// not fit the expected shape reads as empty, like one that does not decode.
struct DeviceStart {
  std::string deviceCode;
  std::string userCode;
  std::string verificationURI;
  std::string verificationURIComplete;
  long long interval = 0;
  long long expiresIn = 0;
};

DeviceStart decodeDeviceStart(const json& v) {
  DeviceStart d;
  if (!v.is_object()) return {};
  for (auto r : {readField(v, "device_code", d.deviceCode), readField(v, "user_code", d.userCode),
                 readField(v, "verification_uri", d.verificationURI),
                 readField(v, "verification_uri_complete", d.verificationURIComplete),
                 readField(v, "interval", d.interval), readField(v, "expires_in", d.expiresIn)}) {
    if (!r) return {};
  }
  return d;
}

struct TokenAnswer {
  std::string status;
  std::string accessToken;
};

TokenAnswer decodeTokenAnswer(const json& v) {
  TokenAnswer t;
  if (!v.is_object()) return {};
  for (auto r : {readField(v, "status", t.status), readField(v, "access_token", t.accessToken)}) {
    if (!r) return {};
  }
  return t;
}

Result<int> loginService(Context& ctx, const std::string& api) {
  std::string id(trimSpace(ctx.env.get("VX_CLIENT_ID")));
  std::string secret(trimSpace(ctx.env.get("VX_CLIENT_SECRET")));
  if (id.empty() || secret.empty()) {
    return failf("service login needs VX_CLIENT_ID and VX_CLIENT_SECRET in the environment");
  }
  ojson request = {{"client_id", id}, {"client_secret", secret}};
  json answer;
  if (auto r = service::postJSON(ctx, api, "/api/auth/service/token", &request, &answer); !r) {
    return failf("service login failed: {}", r.error());
  }
  TokenAnswer t = decodeTokenAnswer(answer);
  if (t.accessToken.empty()) return failf("service login failed: invalid client credentials");
  if (auto r = persistLogin(ctx.env, api, t.accessToken); !r) return fail(r.error());
  ctx.err << "Service identity authenticated. Try:  vx host\n";
  return 0;
}

Result<int> loginDevice(Context& ctx, const std::string& api, bool noBrowser) {
  json startAnswer;
  if (auto r = service::postJSON(ctx, api, "/api/auth/device/start", nullptr, &startAnswer); !r) {
    return failf("could not start login: {}", r.error());
  }
  DeviceStart start = decodeDeviceStart(startAnswer);
  if (start.deviceCode.empty()) return failf("could not start login: empty response from {}", api);

  bool codeInLink = !start.verificationURIComplete.empty();
  const std::string& link = codeInLink ? start.verificationURIComplete : start.verificationURI;
  // The link and the code are shown as sent, for a program reading them, but
  // never with the service's control characters on a terminal.
  ctx.err << loginPrompt(cli::cleanOnTerminal(ctx, ctx.err, link),
                         cli::cleanOnTerminal(ctx, ctx.err, start.userCode), codeInLink);

  if (noBrowser) {
    ctx.err << "  (browser not opened: --no-browser)\n";
  } else if (std::string reason = browserSkipReason(ctx.env); !reason.empty()) {
    ctx.err << fmt::format("  (browser not opened: {})\n", reason);
  } else if (!platform::isWebLink(link)) {
    ctx.err << fmt::format("  (browser not opened: {} is not an http or https link)\n",
                           quote(cli::cleanLine(link)));
  } else if (auto r = platform::openBrowser(link); !r) {
    ctx.err << fmt::format("  (could not open a browser: {})\n", r.error());
  } else {
    ctx.err << "Opening your browser...\n";
  }

  // The key exists before the first poll, so every poll can prove this device.
  if (auto r = service::ensureKey(ctx.env); !r) {
    ctx.err << fmt::format("vx: could not prepare the local key: {}\n", r.error());
  }
  ctx.err << "Waiting for approval...\n" << std::flush;

  // Both come from the service: counts past what a Duration holds are pinned.
  Duration wait = start.interval > 0 ? secondsAsDuration(start.interval) : kDefaultPollInterval;
  Duration life = start.expiresIn > 0 ? secondsAsDuration(start.expiresIn) : kDefaultAttemptLife;
  TimePoint deadline = timeAfter(ctx.now(), life);
  constexpr std::string_view kTokenPath = "/api/auth/device/token";
  std::string tokenURL = api + std::string(kTokenPath);

  while (ctx.now() < deadline) {
    ctx.pause(wait);
    ojson request = {{"device_code", start.deviceCode}};
    if (auto proof = service::makeProof(ctx.env, "POST", tokenURL, ctx.now())) {
      request["key_proof"] = *proof;
    }
    json answer;
    // Transport failures and server errors are passing trouble: only the
    // deadline ends the wait.
    if (!service::postJSON(ctx, api, kTokenPath, &request, &answer)) continue;
    TokenAnswer t = decodeTokenAnswer(answer);
    if (t.status == "approved") {
      if (t.accessToken.empty()) return failf("approved but no token returned");
      if (auto r = persistLogin(ctx.env, api, t.accessToken); !r) return fail(r.error());
      ctx.err << "Logged in. Try:  vx ls\n";
      return 0;
    }
    if (t.status == "expired" || t.status == "consumed") {
      return failf("login expired - run `vx login` again");
    }
    if (t.status == "denied") return failf("login was denied");
  }
  return failf("login timed out - run `vx login` again");
}

}  // namespace

Result<> persistLogin(const Env& env, std::string_view api, std::string_view token) {
  if (auto r = platform::savePrivateFile(service::tokenPath(env), token); !r) {
    return fail(wrapf(r.error(), "save token: {}", r.error()));
  }
  // The api file goes with the token, so that later commands without --api
  // talk to the service that issued it.
  return platform::savePrivateFile(service::apiPath(env), api);
}

std::string loginPrompt(std::string_view link, std::string_view userCode, bool codeInLink) {
  std::string codeLine =
      codeInLink
          ? fmt::format("The code is already in that link. To type it by hand:  {}\n", userCode)
          : fmt::format("and enter the code:  {}\n", userCode);
  return fmt::format("\nTo authorize this machine, open:\n  {}\n\n{}\n", link, codeLine);
}

std::string browserSkipReason(const Env& env) {
  if (!env.get("SSH_CONNECTION").empty() || !env.get("SSH_TTY").empty()) return "remote session";
  return "";
}

Result<int> cmdLogin(Context& ctx, const Args& args) {
  auto a = parseLoginArgs(args);
  if (!a) return fail(a.error());
  std::string api = service::resolveAPI(ctx.env, a->api);
  if (a->serviceFlow) return loginService(ctx, api);
  return loginDevice(ctx, api, a->noBrowser);
}

namespace {
constexpr cli::HelpEntry kLoginHelp[] = {
    {"login [--api URL] [--no-browser]", "Sign in (device-code); stores a token."},
    {"login --service [--api URL]", "Sign in as a machine identity for CI/automation,",
     "using VX_CLIENT_ID and VX_CLIENT_SECRET. No browser."},
};
constexpr std::string_view kLoginUsage[] = {kLoginUsageLine};
constexpr cli::FlagSpec kLoginFlags[] = {{"--api", "URL"}, {"--no-browser"}, {"--service"}};
}  // namespace

constexpr cli::Command kLoginCommand{
    .word = "login",
    .help = kLoginHelp,
    .usage = kLoginUsage,
    .flags = kLoginFlags,
    .handler = cmdLogin,
};

}  // namespace vx::account
