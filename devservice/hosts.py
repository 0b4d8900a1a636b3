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
import json
import shutil
import time
from typing import Any

from aiohttp import WSMsgType, web

from .answers import fail, ok
from .hostsession import (CLIENT_MSG_LIMIT, DEFAULT_BUFFER, DEFAULT_GRACE_MS, DEFAULT_REAUTH_MESSAGE,
                          TICKET_LIFETIME_S, HostSession, dimension, encode_frame)
from .state import rfc3339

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
    return ok(_hs(request).hosts)


async def open_session(request: web.Request) -> web.Response:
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
    sess = HostSession(host, kind, cols, rows, request["session"]["sub"],
                       {"cols": cols, "rows": rows}, hs.grace_ms, hs.buffer_size)
    try:
        await sess.start()
    except OSError as exc:
        shutil.rmtree(sess.home, ignore_errors=True)
        return fail(500, f"could not start the shell: {exc}", "internal")
    hs.sessions[sess.id] = sess
    hs.order.append(sess.id)
    return ok({"sessionId": sess.id, "expiresAt": rfc3339(time.time() + TICKET_LIFETIME_S),
               "address": host.get("address", ""), "loginUser": host.get("login_user", ""),
               "wsUrl": f"/tunnel/host/{sess.id}"})


# ---- the session's WebSocket ---------------------------------------------------------

async def session_socket(request: web.Request) -> web.StreamResponse:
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
            await ws.send_str(encode_frame(frame))
            await ws.close(code=int(hs.attach_error.get("code", 1000)))
        return ws

    conn, reset = sess.attach(ws, request, resume_from)
    try:
        await ws.send_str(encode_frame({"type": "hello", "graceMs": sess.grace_ms, "proto": 1}))
        if reset:
            await ws.send_str(encode_frame({"type": "reset"}))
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
    elif kind == "resize" and dimension(frame.get("cols")) and dimension(frame.get("rows")):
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
                await ws.send_str(encode_frame(frame))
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
