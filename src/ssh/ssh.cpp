// vx ssh (the user's OpenSSH client through a loopback listener, one tunnel
// per connection) and vx ssh-proxy (the ProxyCommand bridge on stdin/stdout).
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "cli/output.h"
#include "platform/platform.h"
#include "service/config.h"
#include "service/tunnel.h"
#include "ssh/internal.h"
#include "ssh/ssh.h"
#include "workspaces/workspaces.h"

namespace vx::ssh {

namespace {

constexpr std::string_view kSSHUsage = "usage: vx ssh <workspace> [-- ssh args...]";
constexpr std::string_view kProxyUsage = "usage: vx ssh-proxy <workspace|wss-url>";

// How long `vx ssh` lets its relays close their tunnels after ssh has exited.
constexpr std::chrono::seconds kRelayEndWait{2};

Error notLoggedIn() {
  return Error("not logged in - run `vx login` first");
}

void flushAll(Context& ctx) {
  ctx.out.flush();
  ctx.err.flush();
  std::cout.flush();
  std::cerr.flush();
}

// The workspace must accept SSH now; the phase only chooses the words.
Result<> checkReady(const workspaces::workspace& w) {
  if (w.SSHReady) return {};
  if (w.Phase == "Pending") {
    return failf("{0} is still starting. `vx start {0} --wait` returns once it is up.", w.Name);
  }
  if (w.Phase == "Stopped") {
    return failf("{0} is stopped. Run `vx start {0} --wait`, then `vx ssh {0}`.", w.Name);
  }
  return failf("workspace {} isn't ready for SSH yet (status: {})", quote(w.Name), w.Phase);
}

// What the accept task and its relays share: read-only after start, the
// relays' threads and open tunnels, and the count of relays still running.
// cmdSSH joins every thread before it returns, so the context outlives them.
struct RelayShared {
  RelayShared(Context& ctx, std::string url) : ctx(ctx), url(std::move(url)) {}

  Context& ctx;
  std::string url;
  net::CancelToken cancel;  // ends dials still under way at shutdown
  std::mutex mu;            // guards the fields below and writes to ctx.err
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<net::Tunnel>> open;
  bool closing = false;  // tunnels opened from now on are dropped at once
  int running = 0;
  std::condition_variable done;  // a relay ended

  // After the grace period: drops every open tunnel, so that its relay ends.
  void closeAll() {
    cancel.cancel();
    std::lock_guard lock(mu);
    closing = true;
    for (auto& t : open) t->closeNow();
  }
};

// One connection from ssh: a fresh tunnel (fresh proof), then the relay. A
// tunnel that cannot be opened only costs this connection; ssh reports it.
void relayConnection(RelayShared& s, net::TcpConn conn) {
  auto tunnel = service::dialTunnel(s.ctx, s.url, &s.cancel);
  if (!tunnel) {
    std::lock_guard lock(s.mu);
    if (!s.cancel.cancelled()) {
      s.ctx.err << fmt::format("vx: tunnel: {}\n", tunnel.error()) << std::flush;
    }
    conn.close();
    return;
  }
  std::shared_ptr<net::Tunnel> t = *tunnel;
  {
    std::lock_guard lock(s.mu);
    s.open.push_back(t);
    if (s.closing) t->closeNow();
  }
  net::pump(t, std::move(conn));
  std::lock_guard lock(s.mu);
  std::erase(s.open, t);
}

// A relay thread's body: whatever happens in it, it is counted out, so the
// command never waits for a relay that is gone.
void relayOne(RelayShared& s, net::TcpConn conn) {
  try {
    relayConnection(s, std::move(conn));
  } catch (const std::exception& e) {
    std::lock_guard lock(s.mu);
    s.ctx.err << fmt::format("vx: tunnel: {}\n", e.what()) << std::flush;
  }
  {
    std::lock_guard lock(s.mu);
    --s.running;
  }
  s.done.notify_all();
}

void acceptLoop(net::TcpListener& listener, RelayShared& s) {
  try {
    for (;;) {
      auto conn = listener.accept();
      if (!conn) {
        if (conn.error().is(ErrorKind::closedConn)) return;  // ssh has ended
        // No more connections are taken; ssh sees its next one refused.
        listener.close();
        std::lock_guard lock(s.mu);
        s.ctx.err << fmt::format("vx: {}\n", conn.error()) << std::flush;
        return;
      }
      std::lock_guard lock(s.mu);
      ++s.running;
      try {
        s.threads.emplace_back(relayOne, std::ref(s), std::move(*conn));
      } catch (...) {
        --s.running;  // no thread, no relay to wait for
        throw;
      }
    }
  } catch (const std::exception& e) {
    // No more connections are taken; ssh sees its next one refused.
    listener.close();
    std::lock_guard lock(s.mu);
    s.ctx.err << fmt::format("vx: accept: {}\n", e.what()) << std::flush;
  }
}

}  // namespace

Result<std::vector<std::string>> sshArguments(int port, std::string_view keyFile,
                                              std::string_view knownHostsFile,
                                              std::string_view workspaceName,
                                              const Args& userArgs) {
  auto known = configPath(knownHostsFile);
  if (!known) return fail(known.error());
  std::vector<std::string> a = {
      "-p",
      std::to_string(port),
      "-i",
      std::string(keyFile),
      "-o",
      "User=orvanta",
      "-o",
      "IdentitiesOnly=yes",
      "-o",
      "StrictHostKeyChecking=accept-new",
      // ssh keeps the host key under the workspace's name, not under the
      // loopback address and its changing port.
      "-o",
      fmt::format("UserKnownHostsFile={}", *known),
      "-o",
      fmt::format("HostKeyAlias={}", workspaceName),
      "127.0.0.1",
  };
  size_t from = !userArgs.empty() && userArgs.front() == "--" ? 1 : 0;
  a.insert(a.end(), userArgs.begin() + std::ptrdiff_t(from), userArgs.end());
  return a;
}

bool isTunnelURL(std::string_view arg) {
  for (std::string_view prefix : {"wss://", "ws://", "https://", "http://"}) {
    if (arg.starts_with(prefix)) return true;
  }
  return false;
}

Result<int> cmdSSH(Context& ctx, const Args& args) {
  if (args.empty()) return failf("{}", kSSHUsage);
  auto w = workspaces::resolveWorkspace(ctx, args[0]);
  if (!w) return fail(w.error());
  if (auto r = checkReady(*w); !r) return fail(r.error());
  if (auto r = ensureKeyRegistered(ctx); !r) {
    return fail(wrapf(r.error(), "could not set up SSH key: {}", r.error()));
  }
  if (auto token = service::signedInToken(ctx.env, notLoggedIn()); !token) {
    return fail(token.error());
  }
  auto url = net::toWSS(w->SSHURL);
  if (!url) return fail(wrapf(url.error(), "bad workspace URL: {}", url.error()));

  auto listener = net::listenTCP("127.0.0.1:0");
  if (!listener) return fail(wrapf(listener.error(), "listen: {}", listener.error()));
  Args userArgs(args.begin() + 1, args.end());
  auto sshArgs = sshArguments((*listener)->port(), service::keyPath(ctx.env),
                              service::knownHostsPath(ctx.env), w->Name, userArgs);
  if (!sshArgs) return fail(sshArgs.error());
  RelayShared shared(ctx, *url);
  std::thread acceptor(acceptLoop, std::ref(**listener), std::ref(shared));

  flushAll(ctx);
  auto status = platform::runProcess("ssh", *sshArgs);
  (*listener)->close();
  acceptor.join();
  // ssh is gone. Its relays have seen their connections end and are closing
  // their tunnels; a short wait lets the closing handshakes reach the service.
  // A relay still running after that has nobody to serve: its tunnel is
  // dropped, which ends it at once.
  {
    std::unique_lock lock(shared.mu);
    shared.done.wait_for(lock, kRelayEndWait, [&] { return shared.running == 0; });
  }
  shared.closeAll();
  for (auto& t : shared.threads) t.join();
  if (!status) {
    return fail(
        wrapf(status.error(), "ssh: {} (is the OpenSSH client installed?)", status.error()));
  }
  return *status;
}

Result<int> cmdSSHProxy(Context& ctx, const Args& args) {
  if (args.empty()) return failf("{}", kProxyUsage);
  std::string target = args[0];
  if (!isTunnelURL(target)) {
    auto w = workspaces::resolveWorkspace(ctx, target);
    if (!w) return fail(w.error());
    if (w->SSHURL.empty()) return failf("workspace {} has no SSH URL yet", quote(w->Name));
    target = w->SSHURL;
  }
  auto url = net::toWSS(target);
  if (!url) return fail(wrapf(url.error(), "bad tunnel URL {}: {}", quote(target), url.error()));
  if (auto token = service::signedInToken(ctx.env, notLoggedIn()); !token) {
    return fail(token.error());
  }
  auto tunnel = service::dialTunnel(ctx, *url);
  if (!tunnel) return fail(wrapf(tunnel.error(), "tunnel: {}", tunnel.error()));
  flushAll(ctx);
  // ssh shows only "connection closed" when the tunnel fails: the reason is
  // told here, and the status says it failed.
  auto ended = net::stdioBridge(std::move(*tunnel));
  if (!ended) return 0;
  if (const Error* closed = ended->find(ErrorKind::wsClose)) {
    return failf("the tunnel was closed: {} ({})", cli::cleanLine(closed->closeReason()),
                 closed->closeCode());
  }
  return failf("the tunnel was lost: {}", *ended);
}

namespace {
constexpr cli::HelpEntry kSSHHelp[] = {
    {"ssh <workspace> [args]", "Connect over SSH (sets up a key automatically)."}};
constexpr std::string_view kSSHUsages[] = {kSSHUsage};
constexpr cli::HelpEntry kProxyHelp[] = {
    {"ssh-proxy <ws|wss-url>", "SSH ProxyCommand bridge (used internally)."}};
constexpr std::string_view kProxyUsages[] = {kProxyUsage};
}  // namespace

// Only the first argument can ask for help: the rest belongs to ssh.
constexpr cli::Command kSSHCommand{
    .word = "ssh",
    .help = kSSHHelp,
    .usage = kSSHUsages,
    .helpScan = cli::HelpScan::firstArgument,
    .expiryWarning = cli::ExpiryWarning::beforeHandler,
    .handler = cmdSSH,
};

// ssh starts the bridge for every connection: nothing but the byte stream
// may reach its output, and nothing may hold it up.
constexpr cli::Command kSSHProxyCommand{
    .word = "ssh-proxy",
    .help = kProxyHelp,
    .usage = kProxyUsages,
    .helpScan = cli::HelpScan::none,
    .updateCheck = false,
    .handler = cmdSSHProxy,
};

}  // namespace vx::ssh
