"""Shared remote hosts: the host list, session tickets and terminal sessions.

A terminal (or serial-console) session is a real shell on a pseudo-terminal owned by
this process. The client attaches to it over a WebSocket at the ticket's "wsUrl"
(/tunnel/host/<sessionId>, so the front middleware authenticates it) and speaks JSON
text frames:

  service -> client  {"type":"hello","graceMs":G,"proto":1}     on every attach
                     {"type":"stdout","data":<base64>,"off":N}  N = offset of the first byte
                     {"type":"reset"}                           resume offset no longer held
                     {"type":"exit","code":C}                   then close 1000
                     {"type":"error","reason":R,"message":M}    (from the control API)
  client -> service  {"type":"stdin","data":<base64>}
                     {"type":"resize","cols":C,"rows":R}

Output is numbered from 0 over the session's whole life. The session keeps the newest
`buffer` bytes; a dial with ?resume=1&from=N replays from N when it is still held and
otherwise sends "reset" and goes on from the oldest byte held. While a connection is
attached and behind by more than the buffer, the pseudo-terminal is not read (the
shell waits), so an attached client never misses output; while none is attached the
shell runs on and the oldest output is dropped past the bound. A session left without
a connection for its grace period ends: every process of the shell's session is
killed.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import contextlib
import fcntl
import json
import logging
import os
import secrets
import shutil
import signal
import struct
import tempfile
import termios
import time
from typing import Any

from aiohttp import WSMsgType, web

log = logging.getLogger("devservice")

DEFAULT_GRACE_MS = 30000
DEFAULT_BUFFER = 4 * 1024 * 1024
# A ticket that nobody attaches to keeps its shell at least this long.
UNATTACHED_KEEP_MS = 60000
TICKET_LIFETIME_S = 300
# Largest piece of output put into one "stdout" frame, and largest read from the terminal.
FRAME_CHUNK = 32 * 1024
READ_CHUNK = 64 * 1024
CLIENT_MSG_LIMIT = 1 << 20
# After the shell exits, how long its terminal may still deliver output before the
# session ends anyway (a background job can keep the terminal open).
EXIT_DRAIN_S = 1.0
DEFAULT_REAUTH_MESSAGE = "this host needs a recent sign-in - sign in again"

DEFAULT_HOSTS: list[dict] = [
    {"id": 1, "display_name": "web", "address": "10.20.0.11", "port": 22, "login_user": "dev",
     "tags": ["linux", "prod"], "last_seen_at": "2026-01-05T10:00:00Z", "has_bmc": False,
     "bmc_role": "", "class": "", "login_domain": "", "credential_mode": "",
     "clipboard_enabled": False, "sound_enabled": False, "microphone_enabled": False,
     "camera_enabled": False},
    {"id": 2, "display_name": "web2", "address": "10.20.0.12", "port": 22, "login_user": "dev",
     "tags": ["linux"], "last_seen_at": None, "has_bmc": False, "bmc_role": "", "class": "",
     "login_domain": "", "credential_mode": "", "clipboard_enabled": False,
     "sound_enabled": False, "microphone_enabled": False, "camera_enabled": False},
    {"id": 3, "display_name": "bmc-1", "address": "10.20.1.5", "port": 22, "login_user": "root",
     "tags": ["rack-a"], "last_seen_at": "2026-01-05T09:30:00Z", "has_bmc": True,
     "bmc_role": "control", "class": "", "login_domain": "", "credential_mode": "",
     "clipboard_enabled": False, "sound_enabled": False, "microphone_enabled": False,
     "camera_enabled": False},
    {"id": 4, "display_name": "win-1", "address": "10.20.2.7", "port": 3389, "login_user": "ann",
     "tags": ["windows"], "last_seen_at": "2026-01-05T08:15:00Z", "has_bmc": False,
     "bmc_role": "", "class": "rdp", "login_domain": "CORP", "credential_mode": "",
     "clipboard_enabled": True, "sound_enabled": True, "microphone_enabled": False,
     "camera_enabled": False},
]


def _rfc3339(ts: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ts))


def _frame(obj: dict) -> str:
    return json.dumps(obj, separators=(",", ":"))


def _set_winsize(fd: int, cols: int, rows: int) -> None:
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def _get_winsize(fd: int) -> tuple[int, int]:
    rows, cols, _, _ = struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8))
    return cols, rows


def _dim(value: Any) -> int | None:
    """A terminal dimension from a client frame: an integer in 1..65535, else None."""
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 65535:
        return None
    return value


class Conn:
    """One attached WebSocket connection of a session."""

    def __init__(self, number: int, ws: web.WebSocketResponse, request: web.Request, pos: int):
        self.number = number
        self.ws = ws
        self.request = request
        self.pos = pos  # offset of the next output byte to send
        self.pump: asyncio.Task | None = None
        self.gone = False
        self.finishing = False  # the exit frame is being sent on this connection

    def abort(self) -> None:
        """Drops the TCP connection with no close frame."""
        self.gone = True
        transport = self.request.transport
        if transport is not None:
            transport.abort()


class HostSession:
    def __init__(self, hs: "HostState", host: dict, kind: str, cols: int, rows: int,
                 sub: Any, requested: dict):
        self.hs = hs
        self.id = "hs-" + secrets.token_hex(8)
        self.host = host
        self.kind = kind  # "terminal" or "console"
        self.sub = sub
        self.requested = requested  # the ticket request's "cols" and "rows" as sent
        self.created = time.time()
        self.grace_ms = hs.grace_ms
        self.buffer_size = hs.buffer_size
        self.buf = bytearray()
        self.buf_start = 0  # offset of buf[0]
        self.log = bytearray()  # everything the shell wrote, for the control API
        self.conn: Conn | None = None
        self.conn_count = 0
        self.attaches = 0
        self.resumes: list[dict] = []
        self.resizes: list[list[int]] = []
        self.stdin_bytes = 0
        self.ignored_frames = 0
        self.cuts = 0
        self.cut_times: list[float] = []
        self.refused = 0  # attaches answered with the configured attach error
        self.state = "starting"  # running, exited (output may still be undelivered), ended
        self.exit_code: int | None = None
        self.end_reason: str | None = None
        self.pid: int | None = None
        self.master: int | None = None
        self.reader_on = False
        self.pty_eof = asyncio.Event()
        self.pending_in = bytearray()
        self.writer_on = False
        self.grace_timer: asyncio.TimerHandle | None = None
        self.waiter: asyncio.Task | None = None
        self._wake = asyncio.Event()
        self.home = tempfile.mkdtemp(prefix="vx-devhost-")
        self.start_cols, self.start_rows = max(1, min(cols, 65535)), max(1, min(rows, 65535))

    # ---- the shell ----------------------------------------------------------------

    async def start(self) -> None:
        master, slave = os.openpty()
        self.master = master
        _set_winsize(master, self.start_cols, self.start_rows)
        os.set_blocking(master, False)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm",
               "HOME": self.home, "PS1": "$ ", "SHELL": "/bin/sh", "LANG": "C.UTF-8",
               "USER": self.host.get("login_user") or "dev",
               "LOGNAME": self.host.get("login_user") or "dev"}

        def become_session_leader() -> None:
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        try:
            proc = await asyncio.create_subprocess_exec(
                "/bin/sh", "-i", stdin=slave, stdout=slave, stderr=slave, cwd=self.home,
                env=env, preexec_fn=become_session_leader, close_fds=True)
        finally:
            os.close(slave)
        self.pid = proc.pid
        self.state = "running"
        self._reader(True)
        self.waiter = asyncio.create_task(self._wait_exit(proc))
        self._start_grace(max(self.grace_ms, UNATTACHED_KEEP_MS))

    def _reader(self, on: bool) -> None:
        if self.master is None or on == self.reader_on:
            return
        loop = asyncio.get_running_loop()
        if on:
            loop.add_reader(self.master, self._on_readable)
        else:
            loop.remove_reader(self.master)
        self.reader_on = on

    def _on_readable(self) -> None:
        try:
            data = os.read(self.master, READ_CHUNK)
        except BlockingIOError:
            return
        except OSError:
            data = b""  # EIO: every holder of the terminal's other side is gone
        if not data:
            self._reader(False)
            self.pty_eof.set()
            return
        self.log += data
        self.buf += data
        self._trim()
        conn = self.conn
        if conn is not None and self.total - conn.pos > self.buffer_size:
            self._reader(False)  # the client is behind: let the shell wait
        self._notify()

    def _trim(self) -> None:
        keep_from = self.total - self.buffer_size
        if self.conn is not None:
            keep_from = min(keep_from, self.conn.pos)  # never drop what is still owed
        if keep_from > self.buf_start:
            del self.buf[:keep_from - self.buf_start]
            self.buf_start = keep_from

    @property
    def total(self) -> int:
        return self.buf_start + len(self.buf)

    def _notify(self) -> None:
        ev, self._wake = self._wake, asyncio.Event()
        ev.set()

    def write_input(self, data: bytes) -> None:
        if self.state != "running" or self.master is None:
            return
        self.stdin_bytes += len(data)
        self.pending_in += data
        self._flush_input()

    def _flush_input(self) -> None:
        if self.master is None:
            return
        while self.pending_in:
            try:
                n = os.write(self.master, self.pending_in)
            except BlockingIOError:
                break
            except OSError:
                self.pending_in.clear()
                break
            del self.pending_in[:n]
        loop = asyncio.get_running_loop()
        want = bool(self.pending_in)
        if want != self.writer_on:
            if want:
                loop.add_writer(self.master, self._flush_input)
            else:
                loop.remove_writer(self.master)
            self.writer_on = want

    def resize(self, cols: int, rows: int) -> None:
        self.resizes.append([cols, rows])
        if self.master is not None and self.state == "running":
            with contextlib.suppress(OSError):
                _set_winsize(self.master, cols, rows)

    def size(self) -> dict | None:
        if self.master is None:
            return None
        try:
            cols, rows = _get_winsize(self.master)
        except OSError:
            return None
        return {"cols": cols, "rows": rows}

    async def _wait_exit(self, proc: asyncio.subprocess.Process) -> None:
        rc = await proc.wait()
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(self.pty_eof.wait(), EXIT_DRAIN_S)
        if self.state == "ended":
            return
        self.exit_code = 128 - rc if rc < 0 else rc
        self.state = "exited"
        self._close_pty()
        log.info("host session %s: shell exited with %d", self.id, self.exit_code)
        self._notify()  # an attached pump sends what is left, then "exit"

    def _close_pty(self) -> None:
        if self.master is None:
            return
        self._reader(False)
        if self.writer_on:
            asyncio.get_running_loop().remove_writer(self.master)
            self.writer_on = False
        # A last read of what is still queued, so nothing the shell wrote is lost.
        while True:
            try:
                data = os.read(self.master, READ_CHUNK)
            except OSError:
                break
            if not data:
                break
            self.log += data
            self.buf += data
        self._trim()
        with contextlib.suppress(OSError):
            os.close(self.master)
        self.master = None

    def _kill(self) -> None:
        """Kills every process of the shell's session: its own process group and the
        groups of the jobs it started."""
        if self.pid is None:
            return
        members = {self.pid}
        with contextlib.suppress(OSError):
            for name in os.listdir("/proc"):
                if name.isdigit():
                    with contextlib.suppress(OSError):
                        if os.getsid(int(name)) == self.pid:
                            members.add(int(name))
        for pid in members:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)

    def end(self, reason: str) -> None:
        """Ends the session at once: every process of the shell's session is killed, the
        connection (if any) is dropped, a later attach is answered with 4404."""
        if self.state == "ended":
            return
        log.info("host session %s ended: %s", self.id, reason)
        was_running = self.state == "running"
        self.state = "ended"
        self.end_reason = reason
        self._cancel_grace()
        conn, self.conn = self.conn, None
        if conn is not None:
            conn.abort()
        if was_running:
            self._kill()
        self._close_pty()
        shutil.rmtree(self.home, ignore_errors=True)
        self._notify()

    # ---- grace --------------------------------------------------------------------

    def _start_grace(self, ms: int) -> None:
        self._cancel_grace()
        loop = asyncio.get_running_loop()
        self.grace_timer = loop.call_later(max(ms, 0) / 1000, self.end, "grace period over")

    def _cancel_grace(self) -> None:
        if self.grace_timer is not None:
            self.grace_timer.cancel()
            self.grace_timer = None

    # ---- connections ----------------------------------------------------------------

    def attach(self, ws: web.WebSocketResponse, request: web.Request,
               resume_from: int | None) -> tuple[Conn, bool]:
        """Makes this connection the session's one connection. Returns it and whether
        a "reset" must precede the output."""
        self._cancel_grace()
        old = self.conn
        self.attaches += 1
        reset = False
        if resume_from is None:
            pos = self.buf_start
        elif self.buf_start <= resume_from <= self.total:
            pos = resume_from
        else:
            pos, reset = (self.buf_start if resume_from < self.buf_start else self.total), True
        if resume_from is not None:
            self.resumes.append({"from": resume_from, "reset": reset, "sent_from": pos,
                                 "at": time.time()})
        self.conn_count += 1
        conn = Conn(self.conn_count, ws, request, pos)
        self.conn = conn
        if old is not None:
            old.gone = True
            asyncio.get_running_loop().create_task(_close_quietly(old.ws, 4409, "attached elsewhere"))
        return conn, reset

    def detach(self, conn: Conn) -> None:
        conn.gone = True
        if self.conn is not conn:
            return
        self.conn = None
        if self.state == "ended":
            return
        self._trim()
        self._reader(self.state == "running")
        self._start_grace(self.grace_ms)
        self._notify()

    def cut(self) -> bool:
        conn = self.conn
        if conn is None:
            return False
        self.cuts += 1
        self.cut_times.append(time.time())
        conn.abort()
        self.detach(conn)
        return True

    async def pump(self, conn: Conn) -> None:
        """Sends output from conn.pos as it comes; after the shell's exit, the rest and
        then "exit" and a close 1000."""
        ws = conn.ws
        try:
            while not conn.gone and self.conn is conn:
                if conn.pos < self.total:
                    start = conn.pos - self.buf_start
                    piece = bytes(self.buf[start:start + FRAME_CHUNK])
                    await ws.send_str(_frame({"type": "stdout", "data": base64.b64encode(piece).decode(),
                                              "off": conn.pos}))
                    conn.pos += len(piece)
                    if self.conn is conn and self.state == "running" and \
                            self.total - conn.pos <= self.buffer_size // 2:
                        self._trim()
                        self._reader(True)
                    continue
                if self.state == "exited":
                    conn.finishing = True
                    await ws.send_str(_frame({"type": "exit", "code": self.exit_code}))
                    self.state = "ended"
                    self.end_reason = "exit delivered"
                    self.conn = None
                    conn.gone = True
                    shutil.rmtree(self.home, ignore_errors=True)
                    await ws.close(code=1000)
                    return
                if self.state == "ended":
                    return
                await self._wake.wait()
        except (ConnectionError, RuntimeError, asyncio.CancelledError):
            pass

    def view(self) -> dict:
        conn = self.conn
        return {
            "id": self.id, "host_id": self.host.get("id"), "host": self.host.get("display_name"),
            "kind": self.kind, "sub": self.sub, "requested": self.requested,
            "size": self.size(), "resizes": self.resizes, "state": self.state,
            "end_reason": self.end_reason, "exit_code": self.exit_code, "pid": self.pid,
            "attached": conn is not None, "sent": conn.pos if conn else None,
            "attaches": self.attaches, "resumes": self.resumes, "cuts": self.cuts,
            "cut_times": self.cut_times, "refused": self.refused,
            "produced": len(self.log), "held_from": self.buf_start,
            "stdin_bytes": self.stdin_bytes, "ignored_frames": self.ignored_frames,
            "graceMs": self.grace_ms, "buffer": self.buffer_size,
            "created_at": _rfc3339(self.created),
        }


async def _close_quietly(ws: web.WebSocketResponse, code: int, reason: str) -> None:
    with contextlib.suppress(Exception):
        await ws.close(code=code, message=reason.encode())


class HostState:
    def __init__(self) -> None:
        self.hosts: list[dict] = json.loads(json.dumps(DEFAULT_HOSTS))
        self.grace_ms = DEFAULT_GRACE_MS
        self.buffer_size = DEFAULT_BUFFER
        self.reauth: str | None = None  # message of the reauth_required answer, when on
        self.paused_until = 0.0
        # When set, every attach gets this error frame instead of "hello", then a close.
        self.attach_error: dict | None = None
        self.sessions: dict[str, HostSession] = {}
        self.order: list[str] = []

    def end_all(self) -> None:
        for s in self.sessions.values():
            s.end("service reset")

    def find(self, sid: str) -> HostSession | None:
        if sid == "last":
            return self.sessions[self.order[-1]] if self.order else None
        return self.sessions.get(sid)

    def config_view(self) -> dict:
        return {"graceMs": self.grace_ms, "buffer": self.buffer_size,
                "reauth": self.reauth is not None, "reauth_message": self.reauth,
                "paused_for": max(0.0, self.paused_until - time.monotonic()),
                "attach_error": self.attach_error}


HOSTS = web.AppKey("hosts", HostState) if hasattr(web, "AppKey") else "hosts"


def _hs(request: web.Request) -> HostState:
    return request.app[HOSTS]


# ---- /api/vx/hosts -----------------------------------------------------------------

async def list_hosts(request: web.Request) -> web.Response:
    from .app import ok
    return ok(_hs(request).hosts)


async def open_session(request: web.Request) -> web.Response:
    from .app import fail, ok
    hs = _hs(request)
    kind = "console" if request.match_info["what"] == "console" else "terminal"
    host = None
    if request.match_info["id"].isdigit():
        hid = int(request.match_info["id"])
        host = next((h for h in hs.hosts if h.get("id") == hid), None)
    if host is None:
        return fail(404, "no such host", "not_found")
    if hs.reauth is not None:
        return fail(403, hs.reauth, "reauth_required")
    if kind == "console" and not (host.get("has_bmc") is True and host.get("bmc_role") == "control"):
        return fail(403, "the serial console needs the control role on this host's controller",
                    "forbidden")
    try:
        body = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        body = None
    if not isinstance(body, dict):
        return fail(400, "request body must be an object with cols and rows", "bad_request")
    cols, rows = body.get("cols"), body.get("rows")
    if isinstance(cols, bool) or isinstance(rows, bool) or \
            not isinstance(cols, int) or not isinstance(rows, int):
        return fail(400, "cols and rows must be integers", "bad_request")
    sess = HostSession(hs, host, kind, cols, rows, request["session"]["sub"],
                       {"cols": cols, "rows": rows})
    try:
        await sess.start()
    except OSError as exc:
        shutil.rmtree(sess.home, ignore_errors=True)
        return fail(500, f"could not start the shell: {exc}", "internal")
    hs.sessions[sess.id] = sess
    hs.order.append(sess.id)
    return ok({"sessionId": sess.id, "expiresAt": _rfc3339(time.time() + TICKET_LIFETIME_S),
               "address": host.get("address", ""), "loginUser": host.get("login_user", ""),
               "wsUrl": f"/tunnel/host/{sess.id}"})


# ---- the session's WebSocket ---------------------------------------------------------

async def session_socket(request: web.Request) -> web.StreamResponse:
    from .app import fail
    hs = _hs(request)
    sess = hs.sessions.get(request.match_info["sid"])
    if sess is None:
        return fail(404, "no such session", "not_found")
    if sess.sub != request["session"]["sub"]:
        return fail(403, "this session belongs to someone else", "forbidden")
    if time.monotonic() < hs.paused_until:
        return fail(503, "terminal sessions are paused", "unavailable")
    if request.headers.get("Upgrade", "").lower() != "websocket":
        return fail(426, "websocket upgrade required", "upgrade_required")
    resume_from = None
    if request.query.get("resume") == "1":
        try:
            resume_from = int(request.query.get("from", ""))
        except ValueError:
            resume_from = -1  # not a position: answered with "reset"

    ws = web.WebSocketResponse(max_msg_size=CLIENT_MSG_LIMIT, compress=False, autoping=True)
    await ws.prepare(request)
    if sess.state == "ended":
        await ws.close(code=4404, message=b"session ended")
        return ws
    if hs.attach_error is not None:
        sess.refused += 1
        frame = {"type": "error"}
        frame.update({k: hs.attach_error[k] for k in ("reason", "message") if k in hs.attach_error})
        with contextlib.suppress(ConnectionError, RuntimeError):
            await ws.send_str(_frame(frame))
            await ws.close(code=int(hs.attach_error.get("code", 1000)))
        return ws

    conn, reset = sess.attach(ws, request, resume_from)
    try:
        await ws.send_str(_frame({"type": "hello", "graceMs": sess.grace_ms, "proto": 1}))
        if reset:
            await ws.send_str(_frame({"type": "reset"}))
    except (ConnectionError, RuntimeError):
        sess.detach(conn)
        return ws
    conn.pump = asyncio.create_task(sess.pump(conn))
    try:
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            _client_frame(sess, msg.data)
    except (ConnectionError, RuntimeError):
        pass
    finally:
        sess.detach(conn)
        # A pump that is finishing the session (exit frame, then the close handshake)
        # is left to complete; any other stops here.
        if not conn.finishing:
            conn.pump.cancel()
        with contextlib.suppress(asyncio.CancelledError, Exception):
            await conn.pump
    return ws


def _client_frame(sess: HostSession, text: str) -> None:
    try:
        frame = json.loads(text)
    except json.JSONDecodeError:
        frame = None
    if not isinstance(frame, dict):
        sess.ignored_frames += 1
        return
    kind = frame.get("type")
    if kind == "stdin" and isinstance(frame.get("data"), str):
        try:
            data = base64.b64decode(frame["data"], validate=True)
        except (binascii.Error, ValueError):
            sess.ignored_frames += 1
            return
        sess.write_input(data)
    elif kind == "resize" and _dim(frame.get("cols")) and _dim(frame.get("rows")):
        sess.resize(frame["cols"], frame["rows"])
    else:
        sess.ignored_frames += 1


# ---- /_control/ ------------------------------------------------------------------------

async def _body(request: web.Request) -> Any:
    text = await request.text()
    return json.loads(text) if text.strip() else {}


def _missing(sid: str) -> web.Response:
    return web.json_response({"error": f"no host session {sid}"}, status=404)


async def c_hosts_get(request: web.Request) -> web.Response:
    return web.json_response(_hs(request).hosts)


async def c_hosts_post(request: web.Request) -> web.Response:
    b = await _body(request)
    if not isinstance(b, list):
        return web.json_response({"error": "expected a JSON list of host records"}, status=400)
    _hs(request).hosts = b
    return web.json_response(b)


async def c_config(request: web.Request) -> web.Response:
    hs = _hs(request)
    if request.method == "POST":
        b = await _body(request)
        if "graceMs" in b:
            hs.grace_ms = int(b["graceMs"])
        if "buffer" in b:
            hs.buffer_size = max(1, int(b["buffer"]))
        if "reauth" in b:
            hs.reauth = (b.get("reauth_message") or DEFAULT_REAUTH_MESSAGE) if b["reauth"] else None
        if "pause" in b:
            hs.paused_until = time.monotonic() + float(b["pause"] or 0)
        if "attach_error" in b:
            hs.attach_error = b["attach_error"] if isinstance(b["attach_error"], dict) else None
    return web.json_response(hs.config_view())


async def c_sessions(request: web.Request) -> web.Response:
    hs = _hs(request)
    return web.json_response([hs.sessions[sid].view() for sid in hs.order])


async def c_session(request: web.Request) -> web.Response:
    sess = _hs(request).find(request.match_info["sid"])
    return _missing(request.match_info["sid"]) if sess is None else web.json_response(sess.view())


async def c_session_action(request: web.Request) -> web.Response:
    sid, action = request.match_info["sid"], request.match_info["action"]
    sess = _hs(request).find(sid)
    if sess is None:
        return _missing(sid)
    b = await _body(request) if request.method == "POST" else {}
    if action == "output":
        data = bytes(sess.log)
        return web.json_response({"data": base64.b64encode(data).decode(), "size": len(data)})
    if action == "cut":
        if "pause" in b:
            _hs(request).paused_until = time.monotonic() + float(b["pause"] or 0)
        return web.json_response({"cut": sess.cut()})
    if action == "config":
        if "graceMs" in b:
            sess.grace_ms = int(b["graceMs"])
        if "buffer" in b:
            sess.buffer_size = max(1, int(b["buffer"]))
            sess._trim()
        return web.json_response(sess.view())
    if action == "input":
        data = base64.b64decode(b["data_b64"]) if "data_b64" in b else str(b.get("text", "")).encode()
        sess.write_input(data)
        return web.json_response({"written": len(data)})
    if action in ("error", "close"):
        return web.json_response(await _ending(sess, action, b))
    return web.json_response({"error": f"unknown action {action}"}, status=404)


async def _ending(sess: HostSession, action: str, b: dict) -> dict:
    """Sends an error frame and/or a close to the attached connection; then, unless
    told otherwise ("end": false), ends the session. An error frame is followed by
    the close with "code" when given, else by a close 1000 when the session ends;
    with "end": false and no code the connection stays as it is."""
    end = b.get("end", True)
    conn = sess.conn
    sent = False
    if conn is not None:
        ws = conn.ws
        code = b.get("code", 4404 if action == "close" else (1000 if end else None))
        if code is not None:
            conn.gone = True  # the pump sends nothing more
        try:
            if action == "error":
                frame = {"type": "error"}
                for k in ("reason", "message"):
                    if k in b:
                        frame[k] = b[k]
                await ws.send_str(_frame(frame))
            if code is not None:
                await ws.close(code=int(code), message=str(b.get("text", "")).encode())
            sent = True
        except (ConnectionError, RuntimeError):
            pass
        if code is not None:
            sess.detach(conn)
    if end:
        sess.end(f"{action} from control")
    return {"sent": sent, "state": sess.state}


# ---- wiring ---------------------------------------------------------------------------

async def _shutdown(app: web.Application) -> None:
    app[HOSTS].end_all()


def register(app: web.Application) -> None:
    """Adds this module's routes (service and /_control/) to the application."""
    app[HOSTS] = HostState()
    r = app.router
    r.add_get("/api/vx/hosts", list_hosts)
    r.add_post("/api/vx/hosts/{id}/{what:sessions|console}", open_session)
    r.add_get("/tunnel/host/{sid}", session_socket)
    r.add_get("/_control/hosts", c_hosts_get)
    r.add_post("/_control/hosts", c_hosts_post)
    r.add_get("/_control/host-config", c_config)
    r.add_post("/_control/host-config", c_config)
    r.add_get("/_control/host-sessions", c_sessions)
    r.add_get("/_control/host-sessions/{sid}", c_session)
    r.add_get("/_control/host-sessions/{sid}/{action}", c_session_action)
    r.add_post("/_control/host-sessions/{sid}/{action}", c_session_action)
    app.on_shutdown.append(_shutdown)


def reset(app: web.Application) -> None:
    """Back to the start state (the control API's reset)."""
    app[HOSTS].end_all()
    app[HOSTS] = HostState()
