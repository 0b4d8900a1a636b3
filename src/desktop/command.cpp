// vx host rdp: checks the desktop, mints the first ticket, listens on the
// loopback address, writes the connection file into a private directory,
// starts the RDP client on it and serves the client's connections until it is
// done.
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include <fmt/core.h>

#include "account/account.h"
#include "base/text.h"
#include "cli/output.h"
#include "desktop/desktop.h"
#include "desktop/rdp.h"
#include "service/config.h"

namespace vx::desktop {

namespace {

constexpr std::string_view kUsage = "usage: vx host rdp [--no-launch] <name>";

struct RDPArgs {
  bool launch = true;
  std::string name;
};

Result<RDPArgs> parseRDPArgs(const Args& args) {
  RDPArgs a;
  bool named = false;
  for (const auto& arg : args) {
    if (arg == "--no-launch") {
      a.launch = false;
    } else if (!arg.empty() && arg[0] == '-') {
      return failf("unknown flag {}; {}", quote(arg), kUsage);
    } else if (named) {
      return failf("{}", kUsage);
    } else {
      a.name = arg;
      named = true;
    }
  }
  if (!named) return failf("{}", kUsage);
  return a;
}

// Removes the private directory on every way out.
struct DirGuard {
  std::string path;
  ~DirGuard() {
    if (!path.empty()) (void)platform::removeTree(path);
  }
};

// The stored-account desktop opens only in the browser.
void openInBrowser(Context& ctx, const std::string& display, const std::string& url, bool launch) {
  ctx.err << fmt::format(
      "{} signs in with a stored account, which only the browser desktop uses.\n", display);
  if (!launch) {
    ctx.err << fmt::format("Open {}\n", url);
  } else if (std::string reason = account::browserSkipReason(ctx.env); !reason.empty()) {
    ctx.err << fmt::format("Open {} (browser not opened: {})\n", url, reason);
  } else if (auto r = platform::openBrowser(url); !r) {
    ctx.err << fmt::format("Open {} (could not open a browser: {})\n", url, r.error());
  } else {
    ctx.err << fmt::format("Opening {} in your browser...\n", url);
  }
  ctx.err.flush();
}

// What the checks leave for the connection: the desktop, its names and the
// first ticket.
struct Desktop {
  hosts::remoteHost host;
  std::string display;  // the display name, cleaned for our own sentences
  std::string login;
  rdpTicket ticket;
};

// The checks before anything local is opened, and the first ticket. None when
// the desktop opens in the browser instead (already done).
Result<std::optional<Desktop>> prepare(Context& ctx, const RDPArgs& a) {
  if (auto token = service::signedInToken(ctx.env, Error("not logged in - run `vx login` first"));
      !token) {
    return fail(token.error());
  }
  auto host = hosts::resolveHost(ctx, a.name);
  if (!host) return fail(host.error());
  // The name as the service has it, as in every error naming a host, made
  // harmless only where it would reach a terminal.
  if (!host->desktop()) {
    return failf("{} is not a Windows desktop - run `vx host {}`",
                 cli::cleanOnTerminal(ctx, ctx.err, host->DisplayName), a.name);
  }
  // Service text in the command's own sentences goes without its control characters.
  std::string display = cli::cleanLine(host->DisplayName);
  if (auto url = browserOnlyDesktop(service::apiBase(ctx.env), *host)) {
    openInBrowser(ctx, display, *url, a.launch);
    return std::optional<Desktop>();
  }

  std::string login = host->windowsLogin();
  if (!loginFitsRdpFile(login)) return failf("the login on {} cannot go in an .rdp file", display);
  auto ticket = mintRDP(ctx, *host);
  if (!ticket) {
    if (codeOf(ticket.error()) == "reauth_required") {
      return fail(
          wrapf(ticket.error(), "{}\n     then run: vx host rdp {}", ticket.error(), a.name));
    }
    return fail(ticket.error());
  }
  return std::optional<Desktop>(
      Desktop{std::move(*host), std::move(display), std::move(login), std::move(*ticket)});
}

// Starts the RDP client on the connection file, unless told not to; a client
// that can be waited on is handed to the loop to watch. Without a client, the
// user is told where to connect.
void launchClient(Context& ctx, const Desktop& d, const std::string& file, uint16_t port,
                  bool launch, ServeOptions& opts) {
  bool started = false;
  if (auto client = rdpClient(file, port, launch, d.host)) {
    auto proc = platform::Process::start(client->program, client->args);
    if (!proc) {
      ctx.err << fmt::format("vx: could not start {}: {}\n", client->program, proc.error());
    } else {
      started = true;
      if (rdpClientWaitable(client->program)) {
        auto p = std::make_shared<platform::Process>(std::move(*proc));
        opts.client = [p]() -> Result<> {
          auto status = p->wait();
          if (!status) return fail(status.error());
          if (*status != 0) return failf("exit status {}", *status);
          return {};
        };
      }
    }
  }
  if (!started) {
    ctx.err << fmt::format("Open {} in your RDP client, or connect it to 127.0.0.1:{} as {}.\n",
                           file, port, cli::cleanLine(d.login));
  }
  ctx.err.flush();
}

// The loopback listener, the connection file in a private directory, the
// client, and the connections served until the client is done or the user
// stops. The listener and the directory go on every way out.
Result<int> serveDesktop(Context& ctx, Desktop d, bool launch) {
  auto listener = net::listenTCP("127.0.0.1:0");
  if (!listener) {
    return fail(wrapf(listener.error(), "could not listen on 127.0.0.1: {}", listener.error()));
  }
  struct ListenerGuard {
    net::TcpListener& l;
    ~ListenerGuard() { l.close(); }
  } closeListener{**listener};
  uint16_t port = (*listener)->port();

  // Bound before the directory exists, so that an interrupt can never leave it behind.
  net::CancelToken cancel;
  platform::InterruptWatch interrupts([&cancel] { cancel.cancel(); });

  auto dir = platform::makeTempDir("vx-rdp-");
  if (!dir) return fail(dir.error());
  DirGuard removeDir{*dir};
  std::string file = (std::filesystem::path(*dir) / rdpFileName(d.host.DisplayName)).string();
  if (auto r = platform::writeFile(file, rdpFile(port, d.login, d.host), 0600); !r)
    return fail(r.error());

  ctx.err << fmt::format("{}: waiting for your RDP client on 127.0.0.1:{} (Ctrl-C to stop)\n",
                         d.display, port)
          << std::flush;

  ServeOptions opts;
  opts.ticket = std::move(d.ticket);
  launchClient(ctx, d, file, port, launch, opts);
  opts.relay = [&ctx, h = d.host](const net::CancelToken& c, net::TcpConn conn,
                                  std::optional<rdpTicket> t) {
    return dialAndRelayRDP(ctx, c, std::move(conn), std::move(t), h);
  };
  serveRDP(cancel, **listener, std::move(opts), ctx.err);
  return 0;
}

}  // namespace

Result<int> cmdHostRDP(Context& ctx, const Args& args) {
  auto a = parseRDPArgs(args);
  if (!a) return fail(a.error());
  auto desktop = prepare(ctx, *a);
  if (!desktop) return fail(desktop.error());
  if (!*desktop) return 0;  // opened in the browser
  return serveDesktop(ctx, std::move(**desktop), a->launch);
}

namespace {
constexpr cli::HelpEntry kRDPHelp[] = {
    {"host rdp [--no-launch] <name>", "Open a Windows desktop in your own RDP client (mstsc,",
     "Windows App, xfreerdp); --no-launch only prints where to connect."}};
constexpr std::string_view kRDPUsages[] = {kUsage};
constexpr cli::FlagSpec kRDPFlags[] = {{"--no-launch"}};
}  // namespace

// "vx host rdp" with nothing after it is a terminal on a host named "rdp".
constexpr cli::Command kHostRDPCommand{
    .word = "host",
    .subword = "rdp",
    .minArguments = 1,
    .help = kRDPHelp,
    .usage = kRDPUsages,
    .flags = kRDPFlags,
    .expiryWarning = cli::ExpiryWarning::beforeHandler,
    .handler = cmdHostRDP,
};

}  // namespace vx::desktop
