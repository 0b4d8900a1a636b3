"""Desktop tests' helpers: the dev service's desktop broker from a test's side, a
loopback echo target, `vx host rdp` run in the background with its standard error
read line by line, and a real RDP pair under Xvfb (FreeRDP's shadow server as the
desktop, xfreerdp as the client), every process started here and ended by its id."""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

from devsvc import DevService
from sshfix import free_port, wait_port  # noqa: F401 (test_desktop takes free_port from here)

WAITING_RE = re.compile(r"^(.*): waiting for your RDP client on 127\.0\.0\.1:(\d+) \(Ctrl-C to stop\)$")
OPEN_RE = re.compile(r"^Open (.*) in your RDP client, or connect it to 127\.0\.0\.1:(\d+) as (.*)\.$")


def end_group(proc: subprocess.Popen) -> None:
    """Ends a process started in a session of its own, with everything it started."""
    if proc.poll() is None:
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(5)
                break
            except subprocess.TimeoutExpired:
                continue
    else:
        # The leader is gone; anything left in its group goes too.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


# ---- the dev service's desktop side ------------------------------------------------------

class RdpControl:
    """The broker's control API: settings, minted tickets and broker sessions."""

    def __init__(self, svc: DevService):
        self.svc = svc

    def configure(self, **settings: Any) -> dict:
        """targets {host id: "127.0.0.1:PORT"}, ttl, omit_expiry, bad_expiry,
        mint_failure {status, code, message, times}, text_every, text, on_connect
        ({code, reason} or {drop: True}); see devservice/rdp.py."""
        return self.svc._control("POST", "rdp-config", settings)

    def target(self, host_id: int, port: int) -> None:
        self.configure(targets={str(host_id): f"127.0.0.1:{port}"})

    def tickets(self) -> list[dict]:
        return self.svc._control("GET", "rdp-tickets")

    def sessions(self) -> list[dict]:
        return self.svc._control("GET", "rdp-sessions")

    def session(self, sid: str = "last") -> dict:
        return self.svc._control("GET", f"rdp-sessions/{sid}")

    def end(self, sid: str = "last", **how: Any) -> dict:
        """Ends a live session: code (default 4000) and reason, or drop=True."""
        return self.svc._control("POST", f"rdp-sessions/{sid}/end", how)

    def wait(self, pred, timeout: float = 20) -> list[dict]:
        deadline = time.monotonic() + timeout
        while True:
            found = self.sessions()
            if pred(found):
                return found
            if time.monotonic() >= deadline:
                raise AssertionError(f"broker sessions never reached the expected state: {found}")
            time.sleep(0.02)


class EchoServer:
    """A loopback TCP server that sends back what it reads; `hang_up()` closes every
    connection from its side, as a desktop that goes away."""

    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns: list[socket.socket] = []
        self.accepted = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.conns.append(c)
                self.accepted += 1
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c: socket.socket) -> None:
        try:
            while data := c.recv(65536):
                c.sendall(data)
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def hang_up(self) -> None:
        with self._lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def close(self) -> None:
        self.sock.close()
        self.hang_up()


def read_until_closed(s: socket.socket, timeout: float = 20) -> bytes:
    """Everything the peer sends until it closes (a reset counts as closed)."""
    s.settimeout(timeout)
    data = bytearray()
    try:
        while chunk := s.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return bytes(data)


def echo_round(s: socket.socket, payload: bytes, timeout: float = 20) -> bytes:
    """Sends payload and reads back as many bytes (from a writer thread, so a large
    payload cannot fill both directions' buffers)."""
    s.settimeout(timeout)
    writer = threading.Thread(target=s.sendall, args=(payload,), daemon=True)
    writer.start()
    got = bytearray()
    while len(got) < len(payload):
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    writer.join(timeout)
    return bytes(got)


# ---- vx host rdp ---------------------------------------------------------------------------

class VxRdp:
    """`vx host rdp ...` in a session of its own, standard error read as it comes."""

    def __init__(self, argv: list[str], env: dict):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self._err = bytearray()
        self._out = bytearray()
        self._cond = threading.Condition()
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, into: bytearray) -> None:
        while data := stream.read1(65536):
            with self._cond:
                into += data
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def err(self) -> str:
        with self._cond:
            return self._err.decode("utf-8", "replace")

    @property
    def out(self) -> str:
        with self._cond:
            return self._out.decode("utf-8", "replace")

    def lines(self) -> list[str]:
        return self.err.splitlines()

    def wait_line(self, pattern: str | re.Pattern, timeout: float = 20) -> re.Match:
        """The first whole line of standard error that is this text, or that the
        pattern matches whole."""
        rx = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                text = self._err.decode("utf-8", "replace")
                for line in text.split("\n")[:-1]:
                    m = rx.fullmatch(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._threads[0].is_alive()):
                    raise AssertionError(f"no line matching {rx.pattern!r} on vx's stderr: {text!r}")
                self._cond.wait(min(left, 0.1))

    def waiting(self, timeout: float = 20) -> int:
        """The listener's port from the waiting line."""
        return int(self.wait_line(WAITING_RE, timeout).group(2))

    def rdp_path(self, timeout: float = 20) -> Path:
        """The connection file's path from the --no-launch instructions."""
        return Path(self.wait_line(OPEN_RE, timeout).group(1))

    def interrupt(self) -> None:
        os.kill(self.proc.pid, signal.SIGINT)

    def finish(self, timeout: float = 30) -> int:
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"vx still runs after {timeout} s; its stderr: {self.err!r}") from None
        for t in self._threads:
            t.join(5)
        return rc

    def close(self) -> None:
        end_group(self.proc)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def connect(port: int) -> socket.socket:
    s = socket.create_connection(("127.0.0.1", port), 10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def connect_relayed(port: int, rdp: RdpControl, timeout: float = 20) -> tuple[socket.socket, dict]:
    """A connection that vx relays: vx closes a connection that arrives while its
    previous relay is still winding down, so this dials again until the broker
    sees a new session. Returns the socket and that session."""
    deadline = time.monotonic() + timeout
    while True:
        before = len(rdp.sessions())
        try:
            s = connect(port)
        except ConnectionResetError:
            # Reset before connect() returned: closed at once, as below. A relay
            # that already ended leaves an already-closed stand-in to read.
            found = rdp.sessions()
            if len(found) > before:
                gone, peer = socket.socketpair()
                peer.close()
                return gone, found[-1]
            if time.monotonic() >= deadline:
                raise AssertionError("vx never relayed a new connection") from None
            time.sleep(0.05)
            continue
        deadline_one = time.monotonic() + 5
        while time.monotonic() < deadline_one:
            found = rdp.sessions()
            if len(found) > before:
                return s, found[-1]
            s.setblocking(False)
            try:
                closed = s.recv(1, socket.MSG_PEEK) == b""
            except BlockingIOError:
                closed = False
            except ConnectionResetError:
                closed = True
            s.setblocking(True)
            if closed:
                # Closed at once: either vx was still busy, or the relay already ended
                # (an ending on connect); only the broker's record tells them apart.
                found = rdp.sessions()
                if len(found) > before:
                    return s, found[-1]
                break
            time.sleep(0.01)
        s.close()
        if time.monotonic() >= deadline:
            raise AssertionError("vx never relayed a new connection")
        time.sleep(0.05)


# ---- a real RDP pair under Xvfb ---------------------------------------------------------

class Xvfb:
    """A virtual X display; the server picks a free display number itself."""

    def __init__(self) -> None:
        if shutil.which("Xvfb") is None:
            raise OSError("Xvfb is not installed")
        r, w = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True)
        finally:
            os.close(w)
        with os.fdopen(r) as f:
            got = f.readline().strip()  # EOF when the server fails to start
        if not got.isdigit():
            self.close()
            raise OSError(f"Xvfb did not start (exit status {self.proc.returncode})")
        self.display = ":" + got

    def close(self) -> None:
        end_group(self.proc)


class ShadowServer:
    """FreeRDP's shadow server mirroring a display, with NLA against a SAM file of
    one user, listening on a loopback port; private HOME (it writes its certificate)."""

    def __init__(self, display: str, user: str, password: str):
        self.user, self.password = user, password
        self.home = Path(tempfile.mkdtemp(prefix="vx-test-shadow-"))
        self.procs: list[subprocess.Popen] = []
        sam = self.home / "sam"
        line = subprocess.run(["winpr-hash", "-u", user, "-p", password, "-f", "sam"],
                              capture_output=True, text=True, check=True).stdout
        sam.write_text(line)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
               "DISPLAY": display, "WLOG_LEVEL": "ERROR"}
        # Something to mirror.
        self.procs.append(subprocess.Popen(["xclock"], env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["freerdp-shadow-cli", "/bind-address:127.0.0.1", f"/port:{self.port}", "+auth",
             "/sec:nla", f"/sam-file:{sam}"],
            env=env, cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(self.proc)
        try:
            wait_port(self.port, self.proc, "freerdp-shadow-cli")
        except RuntimeError:
            self.close()
            raise

    def close(self) -> None:
        for p in reversed(self.procs):
            end_group(p)
        shutil.rmtree(self.home, ignore_errors=True)


def xfreerdp_env(display: str, home: Path) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
    env.update({"DISPLAY": display, "HOME": str(home), "WLOG_LEVEL": "ERROR"})
    return env


def run_xfreerdp(args: list[str], display: str, home: Path, timeout: int = 40) -> subprocess.CompletedProcess:
    """xfreerdp with a bound on its life: a relay that never forwards would leave it
    waiting for over a minute."""
    return subprocess.run(["timeout", "-k", "5", str(timeout), "xfreerdp", *args],
                          env=xfreerdp_env(display, home), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout + 15,
                          start_new_session=True)
