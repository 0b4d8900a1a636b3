"""One terminal session of the dev service: a real shell on a pseudo-terminal, its
numbered output with the replay buffer, the attached WebSocket connection and
the endings. The protocol is described in hosts.py."""

from __future__ import annotations

import asyncio
import base64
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

from aiohttp import web

from .state import rfc3339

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


def encode_frame(obj: dict) -> str:
    return json.dumps(obj, separators=(",", ":"))


def _set_winsize(fd: int, cols: int, rows: int) -> None:
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def _get_winsize(fd: int) -> tuple[int, int]:
    rows, cols, _, _ = struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8))
    return cols, rows


def dimension(value: Any) -> int | None:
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
    def __init__(self, host: dict, kind: str, cols: int, rows: int, sub: Any, requested: dict,
                 grace_ms: int, buffer_size: int):
        self.id = "hs-" + secrets.token_hex(8)
        self.host = host
        self.kind = kind  # "terminal" or "console"
        self.sub = sub
        self.requested = requested  # the ticket request's "cols" and "rows" as sent
        self.created = time.time()
        self.grace_ms = grace_ms
        self.buffer_size = buffer_size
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
                    await ws.send_str(encode_frame({"type": "stdout",
                                                    "data": base64.b64encode(piece).decode(),
                                                    "off": conn.pos}))
                    conn.pos += len(piece)
                    if self.conn is conn and self.state == "running" and \
                            self.total - conn.pos <= self.buffer_size // 2:
                        self._trim()
                        self._reader(True)
                    continue
                if self.state == "exited":
                    conn.finishing = True
                    await ws.send_str(encode_frame({"type": "exit", "code": self.exit_code}))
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
            "created_at": rfc3339(self.created),
        }


async def _close_quietly(ws: web.WebSocketResponse, code: int, reason: str) -> None:
    with contextlib.suppress(Exception):
        await ws.close(code=code, message=reason.encode())
