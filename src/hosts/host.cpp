// vx host: the argument grammar, and opening a terminal or serial-console
// session with the local terminal in raw mode for its whole length.
#include <iostream>

#include <fmt/core.h>

#include "base/json.h"
#include "cli/console.h"
#include "cli/output.h"
#include "hosts/catalogue.h"
#include "hosts/hosts.h"
#include "hosts/session.h"
#include "platform/platform.h"
#include "service/api.h"
#include "service/config.h"
#include "service/tunnel.h"

namespace vx::hosts {

namespace {

constexpr platform::TermSize kDefaultSize{80, 24};

std::optional<platform::TermSize> readSize() {
  auto s = platform::terminalSize(platform::Stream::in);
  if (!s || s->cols < 1 || s->rows < 1) return std::nullopt;
  return s;
}

Result<ConnectionPtr> attach(Context& ctx, const std::string& url, const net::CancelToken& cancel) {
  // Every dial carries a fresh request proof.
  auto t = service::dialTunnel(ctx, url, &cancel);
  if (!t) return fail(t.error());
  return tunnelConnection(std::move(*t));
}

// What a session starts from: the host, the service's ticket and the
// WebSocket URL of the session.
struct Opening {
  remoteHost host;
  hostSession ticket;
  std::string url;
};

// The checks before a session, the host a name picks, and a session opened
// for it by the service at the terminal's size.
Result<Opening> openSession(Context& ctx, std::string_view name, bool console) {
  if (!ctx.stdinIsTerminal) return failf("vx host needs a terminal (stdin is not a tty)");
  if (auto token = service::signedInToken(ctx.env, Error("not logged in - run `vx login` first"));
      !token) {
    return fail(token.error());
  }
  auto host = resolveHost(ctx, name);
  if (!host) return fail(host.error());
  if (host->desktop() && !console)
    return failf("{} is a Windows desktop - run `vx host rdp {}`", host->DisplayName, name);

  platform::TermSize size = readSize().value_or(kDefaultSize);
  ojson body = ojson::object();
  body["cols"] = size.cols;
  body["rows"] = size.rows;
  json answer;
  std::string path = fmt::format("/api/vx/hosts/{}/{}", host->ID, console ? "console" : "sessions");
  if (auto r = service::authedJSON(ctx, "POST", path, &body, &answer); !r) {
    if (codeOf(r.error()) == "reauth_required") {
      return fail(wrapf(r.error(), "{}\n     then run: vx host {}{}", r.error(),
                        console ? "console " : "", name));
    }
    return fail(r.error());
  }
  auto ticket = sessionFromJSON(answer);
  if (!ticket) return fail(ticket.error());
  auto url = hostWSURL(service::apiBase(ctx.env), ticket->WSURL);
  if (!url) return fail(url.error());
  return Opening{std::move(*host), std::move(*ticket), std::move(*url)};
}

// The greeting on standard error, before the session's first byte.
void greet(Context& ctx, const Opening& o, bool console) {
  if (console) {
    ctx.err << fmt::format("serial console of {} (Ctrl+\\ to leave)\r\n",
                           cli::cleanLine(o.host.DisplayName));
  } else {
    ctx.err << fmt::format("connected to {}@{}\r\n", cli::cleanLine(o.ticket.LoginUser),
                           cli::cleanLine(o.ticket.Address));
  }
  ctx.err.flush();
}

Result<int> cmdHostConnect(Context& ctx, std::string_view name, bool console) {
  auto opening = openSession(ctx, name, console);
  if (!opening) return fail(opening.error());
  const std::string& url = opening->url;

  auto shared = std::make_shared<SessionShared>();
  auto first = attach(ctx, url, shared->cancel);
  if (!first) {
    return fail(wrapf(first.error(), "could not attach to the session: {}", first.error()));
  }

  sessionOpts opts;
  opts.redial = [&ctx, url](const net::CancelToken& cancel, int64_t offset) {
    return attach(ctx, resumeURL(url, offset), cancel);
  };
  opts.size = readSize;
  opts.notice = [&ctx](std::string_view text) { ctx.err << text << std::flush; };

  ctx.out.flush();
  ctx.err.flush();
  auto terminal = RawTerminal::open();
  if (!terminal) {
    (*first)->closeNow();
    return fail(
        wrapf(terminal.error(), "could not put the terminal in raw mode: {}", terminal.error()));
  }
  // From here on every ending puts the terminal back: the normal ones below
  // before anything is printed, any other way out (an exception on its way
  // to runMain) when `terminal` goes. A request to end from outside (SIGTERM,
  // SIGHUP) ends the session the same way; Ctrl+C is a byte for the host in
  // raw mode.
  platform::InterruptWatch interrupts([s = shared.get()] { s->cancel.cancel(); });

  greet(ctx, *opening, console);

  shared->link.set(*first);
  auto stopWatch = watchResize(shared->cancel, shared->link.sender(shared->cancel), readSize,
                               [s = shared.get()](Error err) { s->taskFailed(std::move(err)); });
  SessionEnd end = runSession(
      shared, *first, opts, stopWatch,
      [](char* buf, size_t n) { return platform::readStream(platform::Stream::in, buf, n); },
      [](std::string_view bytes) { return platform::writeStream(platform::Stream::out, bytes); });

  terminal->restore();
  if (interrupts.fired()) return 128 + interrupts.signal();
  if (!end.text.empty() && end.text != "logout")
    ctx.err << fmt::format("vx: session ended: {}\n", cli::cleanLine(end.text)) << std::flush;
  (*first)->closeNow();
  return end.status;
}

}  // namespace

Result<int> cmdHost(Context& ctx, const Args& args) {
  auto flag = cli::takeOutputFlag(args);
  if (!flag) return fail(flag.error());
  auto parsed = parseHostArgs(flag->rest);
  if (!parsed) return fail(parsed.error());
  if (parsed->list) return cmdHostList(ctx, flag->format);
  if (!flag->format.empty()) return failf("{}", kHostFormatUsage);
  return cmdHostConnect(ctx, parsed->name, parsed->console);
}

namespace {
constexpr cli::HelpEntry kHostHelp[] = {
    {"host [-o json|yaml|name]", "List the remote hosts you can reach."},
    {"host <name>", "Open a terminal on one."},
    {"host console <name>", "Open its serial console, through its management controller."},
};
constexpr std::string_view kHostUsages[] = {kHostUsage, kHostFormatUsage};
constexpr cli::FlagSpec kHostFlags[] = {cli::kOutputFlag};
}  // namespace

constexpr cli::Command kHostCommand{
    .word = "host",
    .help = kHostHelp,
    .usage = kHostUsages,
    .flags = kHostFlags,
    .expiryWarning = cli::ExpiryWarning::beforeHandler,
    .handler = cmdHost,
};

}  // namespace vx::hosts
