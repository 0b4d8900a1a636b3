"""Entry point: python3 -m devservice [--host 127.0.0.1] [--port 0] [--demo].

Prints exactly one line "READY http://HOST:PORT" on standard output once listening;
everything else goes to standard error.
"""

from __future__ import annotations

import argparse
import asyncio
import ipaddress
import logging
import signal
import sys

from aiohttp import web

from .app import build_app
from .state import State, Workspace


def seed_demo(st: State, ssh_target: str | None) -> None:
    st.device_cfg["auto_approve"] = True
    for spec in (
        {"name": "gpu-1", "label": "Training box", "phase": "Active", "ssh_target": ssh_target},
        {"name": "gpu-12", "label": "Spare", "phase": "Stopped", "start_delay": 3, "stop_delay": 2},
        {"name": "cpu-dev", "label": "Notebook", "phase": "Stopped", "start_delay": 2,
         "ssh_target": ssh_target},
    ):
        st.workspaces[spec["name"]] = Workspace(spec)


async def serve(host: str, port: int, demo: bool, ssh_target: str | None,
                authorized_keys: str | None) -> None:
    st = State()
    app = build_app(st)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, host, port, shutdown_timeout=1.0)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]  # the port the system chose for 0
    shown = f"[{host}]" if ":" in host else host
    st.base_url = f"http://{shown}:{bound}"
    if demo:
        seed_demo(st, ssh_target)
    if authorized_keys:
        st.authorized_keys_path = authorized_keys
    sys.stdout.write(f"READY {st.base_url}\n")
    sys.stdout.flush()
    logging.getLogger("devservice").info("listening on %s%s", st.base_url, " (demo)" if demo else "")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(sig, stop.set)
        except (NotImplementedError, RuntimeError):
            pass
    await stop.wait()
    await runner.cleanup()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m devservice",
                                description="Local development stand-in for the Orvanta service.")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to bind (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port, 0 for a free one (default)")
    p.add_argument("--demo", action="store_true",
                   help="seed demo workspaces and approve device sign-ins after the first poll")
    p.add_argument("--ssh-target", metavar="HOST:PORT|URL",
                   help="with --demo: where the demo workspaces' tunnels lead: an SSH server, "
                        "or the ws:// URL of a forwarder in front of one")
    p.add_argument("--authorized-keys", metavar="PATH",
                   help="append registered SSH keys to this authorized_keys file")
    args = p.parse_args(argv)
    try:
        if not ipaddress.ip_address(args.host).is_loopback:
            p.error("--host must be a loopback address")
    except ValueError:
        if args.host != "localhost":
            p.error("--host must be a loopback address")
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="devservice %(asctime)s %(message)s")
    try:
        asyncio.run(serve(args.host, args.port, args.demo, args.ssh_target, args.authorized_keys))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
