// vx: the command-line client of the Orvanta service. main() only builds the
// real context; everything else happens in cli::runMain.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/app.h"
#include "net/http.h"
#include "platform/platform.h"

#ifdef VX_STATIC_LIBC
#include <nss.h>
#endif

int main(int argc, char** argv) {
#ifdef VX_STATIC_LIBC
  // A statically linked C library would load the lookup modules that
  // nsswitch.conf names beyond its own, and a module built for another version
  // of the library is not safe in this process. Host names come from the hosts
  // file and DNS (a resolver such as systemd-resolved answers through its DNS
  // stub), users from the passwd file (only read when HOME is not set).
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
#endif
  vx::platform::binaryStandardStreams();
  // A reader that goes away (`vx ls | head -1`, a closed terminal log) makes
  // writes fail instead of killing vx, so that a session restores the terminal
  // and a command removes the files it made. Standard output's own failures
  // stay quiet: iostreams keeps them in the stream's state.
  vx::platform::ignoreBrokenPipe();
  vx::ProcessEnv env;
  vx::Context ctx(std::cout, std::cerr, env);
  ctx.stdinIsTerminal = vx::platform::isTerminal(vx::platform::Stream::in);
  ctx.stdoutIsTerminal = vx::platform::isTerminal(vx::platform::Stream::out);
  ctx.stderrIsTerminal = vx::platform::isTerminal(vx::platform::Stream::err);
  ctx.executablePath = [] { return vx::platform::executablePath(); };
  ctx.httpFactory = [](const vx::Env& e) { return vx::net::makeHttpClient(e); };
  ctx.clientFactory = [](const vx::Env& e, const vx::net::ClientSettings& settings) {
    return vx::net::makeHttpClient(e, settings);
  };
  vx::Args args = vx::platform::commandLineArguments(argc, argv);
  int status = vx::cli::runMain(ctx, args);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Everything the command made is released and written by now. What exit()
  // would still run is the libraries' clean-up of their static objects (the
  // I/O library's services and error categories, the TLS library's tables,
  // the locale's facets): work on pages the command never touched, for a
  // process that ends anyway.
  std::_Exit(status);
}
