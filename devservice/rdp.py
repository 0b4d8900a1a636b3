"""Remote desktops: desktop tickets and the desktop broker.

A desktop ticket is minted by POST /api/vx/hosts/{id}/rdp (body {}) for a host of
class "rdp" and answers {"sessionId","expiresAt","wsUrl"} with wsUrl =
/tunnel/rdp/<sessionId>. The broker WebSocket at that path (authenticated by the front
middleware like every /tunnel/ path) takes each ticket once: it dials the TCP target
configured for the ticket's host and relays the byte stream in binary messages both
ways, the target's bytes in messages of whatever size each read gives. The broker
ends a session with close 4000 and a reason word: "host_unreachable" when the target
cannot be dialled, "host_disconnected" when the target closes, "client_disconnected"
in answer to the client's own close; the control API can end it with any status and
reason, or drop the connection without a close frame.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import secrets
import socket
import time
from typing import Any

from aiohttp import WSMsgType, web

from .answers import fail, ok
from .hosts import HOSTS
from .state import rfc3339

log = logging.getLogger("devservice")

DEFAULT_TTL_S = 60.0
DIAL_TIMEOUT_S = 10.0
READ_CHUNK = 64 * 1024
# The client sends at most 32 KiB per message; anything up to this is accepted.
CLIENT_MSG_LIMIT = 1 << 20
DEFAULT_TEXT = '{"type":"notice","text":"broker keep-alive"}'


class Ticket:
    def __init__(self, host_id: int, sub: Any, ttl: float, omit_expiry: bool):
        self.id = "rdp-" + secrets.token_hex(8)
        self.host_id = host_id
        self.sub = sub
        self.minted_at = time.time()
        self.expires_at = None if omit_expiry else self.minted_at + ttl
        self.used = False

    def view(self) -> dict:
        return {"sid": self.id, "host_id": self.host_id, "minted_at": self.minted_at,
                "expires_at": self.expires_at, "used": self.used}


class BrokerSession:
    """One broker WebSocket: the relay between the client and the desktop's target."""

    def __init__(self, ticket: Ticket, target: str | None):
        self.ticket = ticket
        self.target = target
        self.opened_at = time.time()
        self.state = "connecting"  # relaying, ended
        self.bytes_up = 0  # client -> target
        self.bytes_down = 0  # target -> client
        self.binary_sent = 0
        self.text_sent = 0
        self.close_code: int | None = None
        self.close_reason: str | None = None
        self.ended_by: str | None = None
        self.ws: web.WebSocketResponse | None = None
        self.request: web.Request | None = None
        self.finish = asyncio.Event()  # set when the control API ends the session
        self.pending_end: dict | None = None  # how it ends then
        self.ended = asyncio.Event()

    def view(self) -> dict:
        return {"sid": self.ticket.id, "host_id": self.ticket.host_id, "target": self.target,
                "state": self.state, "bytes_up": self.bytes_up, "bytes_down": self.bytes_down,
                "binary_sent": self.binary_sent, "text_sent": self.text_sent,
                "close_code": self.close_code, "close_reason": self.close_reason,
                "ended_by": self.ended_by, "opened_at": self.opened_at}


class RdpState:
    def __init__(self) -> None:
        self.targets: dict[int, str] = {}  # host id -> "host:port"
        self.ttl = DEFAULT_TTL_S
        self.omit_expiry = False
        self.bad_expiry: str | None = None  # sent as "expiresAt" instead of a timestamp
        self.mint_failure: dict | None = None  # {status, code, message, times}
        self.text_every = 0  # a text message after every N binary messages (0: never)
        self.text = DEFAULT_TEXT
        self.on_connect: dict | None = None  # an ending applied as soon as a broker connects
        self.tickets: dict[str, Ticket] = {}
        self.ticket_order: list[str] = []
        self.sessions: dict[str, BrokerSession] = {}
        self.session_order: list[str] = []

    def config_view(self) -> dict:
        return {"targets": {str(k): v for k, v in self.targets.items()}, "ttl": self.ttl,
                "omit_expiry": self.omit_expiry, "bad_expiry": self.bad_expiry,
                "mint_failure": self.mint_failure, "text_every": self.text_every,
                "text": self.text, "on_connect": self.on_connect}

    def find_session(self, sid: str) -> BrokerSession | None:
        if sid == "last":
            return self.sessions[self.session_order[-1]] if self.session_order else None
        return self.sessions.get(sid)

    def end_all(self) -> None:
        for s in self.sessions.values():
            if s.state != "ended":
                s.pending_end = {"code": 4000, "reason": "broker_shutdown"}
                s.finish.set()


RDP = web.AppKey("rdp", RdpState) if hasattr(web, "AppKey") else "rdp"


def _rs(request: web.Request) -> RdpState:
    return request.app[RDP]


# ---- POST /api/vx/hosts/{id}/rdp ------------------------------------------------------

async def mint(request: web.Request) -> web.Response:
    rs, hs = _rs(request), request.app[HOSTS]
    host = None
    if request.match_info["id"].isdigit():
        hid = int(request.match_info["id"])
        host = next((h for h in hs.hosts if h.get("id") == hid), None)
    if host is None:
        return fail(404, "no such host", "not_found")
    if host.get("class") != "rdp":
        return fail(400, "this host is not a Windows desktop", "not_desktop")
    if host.get("credential_mode") == "injected":
        return fail(403, "this desktop signs in with a stored account and opens only in the browser",
                    "credential_injected")
    if hs.reauth is not None:
        return fail(403, hs.reauth, "reauth_required")
    if rs.mint_failure is not None:
        f = rs.mint_failure
        times = f.get("times")
        if times is not None:
            f["times"] = times - 1
            if f["times"] <= 0:
                rs.mint_failure = None
        return fail(int(f.get("status", 403)), str(f.get("message", "")), str(f.get("code", "")))
    try:
        body = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        body = None
    if not isinstance(body, dict):
        return fail(400, "request body must be a JSON object", "bad_request")

    t = Ticket(host["id"], request["session"]["sub"], rs.ttl, rs.omit_expiry)
    rs.tickets[t.id] = t
    rs.ticket_order.append(t.id)
    data: dict[str, Any] = {"sessionId": t.id}
    if rs.bad_expiry is not None:
        data["expiresAt"] = rs.bad_expiry
    elif t.expires_at is not None:
        data["expiresAt"] = rfc3339(t.expires_at)
    data["wsUrl"] = f"/tunnel/rdp/{t.id}"
    return ok(data)


# ---- GET /tunnel/rdp/{sid} ------------------------------------------------------------

async def broker(request: web.Request) -> web.StreamResponse:
    rs = _rs(request)
    t = rs.tickets.get(request.match_info["sid"])
    if t is None:
        return fail(404, "no such desktop session", "not_found")
    if t.sub != request["session"]["sub"]:
        return fail(403, "this desktop session belongs to someone else", "forbidden")
    if t.used:
        return fail(410, "this desktop ticket was used already", "ticket_used")
    if t.expires_at is not None and time.time() >= t.expires_at:
        return fail(410, "this desktop ticket has expired", "ticket_expired")
    if request.headers.get("Upgrade", "").lower() != "websocket":
        return fail(426, "websocket upgrade required", "upgrade_required")
    t.used = True

    sess = BrokerSession(t, rs.targets.get(t.host_id))
    rs.sessions[t.id] = sess
    rs.session_order.append(t.id)
    ws = web.WebSocketResponse(max_msg_size=CLIENT_MSG_LIMIT, compress=False, autoclose=False,
                               autoping=True)
    await ws.prepare(request)
    sess.ws, sess.request = ws, request
    try:
        if rs.on_connect is not None:
            await _end(sess, rs.on_connect, "ending on connect")
            return ws
        await _serve(rs, sess, ws)
    except (ConnectionError, RuntimeError) as exc:
        sess.ended_by = sess.ended_by or f"connection error: {exc}"
    finally:
        sess.state = "ended"
        sess.ended.set()
    return ws


async def _end(sess: BrokerSession, how: dict, why: str) -> None:
    """Ends the session as told: {"drop": true} aborts the TCP connection with no close
    frame; otherwise a close with "code" (default 4000) and "reason" (default "")."""
    sess.ended_by = sess.ended_by or why
    ws = sess.ws
    if how.get("drop"):
        sess.close_code = None
        if sess.request is not None and sess.request.transport is not None:
            sess.request.transport.abort()
        return
    code, reason = int(how.get("code", 4000)), str(how.get("reason", ""))
    sess.close_code, sess.close_reason = code, reason
    if ws is not None and not ws.closed:
        with contextlib.suppress(ConnectionError, RuntimeError, asyncio.TimeoutError):
            await ws.close(code=code, message=reason.encode())


async def _serve(rs: RdpState, sess: BrokerSession, ws: web.WebSocketResponse) -> None:
    try:
        if not sess.target:
            raise OSError("no target configured for this desktop")
        host, port = sess.target.rsplit(":", 1)
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host.strip("[]"), int(port)), DIAL_TIMEOUT_S)
    except (OSError, ValueError, asyncio.TimeoutError) as exc:
        log.info("desktop %s: dial %s failed: %s", sess.ticket.id, sess.target, exc)
        await _end(sess, {"code": 4000, "reason": "host_unreachable"}, "dial target")
        return
    sess.state = "relaying"
    with contextlib.suppress(OSError):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # Each side returns how the session ends (None: the client is gone, nothing to
    # send). Only this task closes the WebSocket, after the others stopped reading.
    async def target_to_client() -> tuple[dict, str]:
        while True:
            data = await reader.read(READ_CHUNK)
            if not data:
                return {"code": 4000, "reason": "host_disconnected"}, "target closed"
            sess.bytes_down += len(data)
            await ws.send_bytes(data)
            sess.binary_sent += 1
            if rs.text_every > 0 and sess.binary_sent % rs.text_every == 0:
                await ws.send_str(rs.text)
                sess.text_sent += 1

    async def client_to_target() -> tuple[dict | None, str]:
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.BINARY:
                sess.bytes_up += len(msg.data)
                writer.write(msg.data)
                await writer.drain()
            elif msg.type in (WSMsgType.TEXT, WSMsgType.PING, WSMsgType.PONG):
                continue
            elif msg.type == WSMsgType.CLOSE:
                # The client is done: the desktop's side ends with it.
                return {"code": 4000, "reason": "client_disconnected"}, "client closed"
            else:  # CLOSED, ERROR
                return None, "client gone"

    async def from_control() -> tuple[dict, str]:
        await sess.finish.wait()
        return sess.pending_end or {"code": 4000, "reason": ""}, "ended from control"

    tasks = [asyncio.create_task(target_to_client()), asyncio.create_task(client_to_target()),
             asyncio.create_task(from_control())]
    ending: dict | None = None
    why = "relay failed"
    try:
        done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        first = next(t for t in tasks if t in done)
        exc = first.exception()
        if exc is None:
            ending, why = first.result()
        elif isinstance(exc, (ConnectionError, RuntimeError)):
            ending, why = None, f"relay failed: {exc}"
        else:
            raise exc
    finally:
        for task in tasks:
            task.cancel()
        for task in tasks:
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await task
        writer.close()
        with contextlib.suppress(Exception):
            await writer.wait_closed()
    if ending is not None:
        await _end(sess, ending, why)
    else:
        sess.ended_by = sess.ended_by or why


# ---- /_control/ -----------------------------------------------------------------------

async def _body(request: web.Request) -> Any:
    text = await request.text()
    return json.loads(text) if text.strip() else {}


async def c_config(request: web.Request) -> web.Response:
    """Settings, each optional: targets {host id: "127.0.0.1:PORT" or null}, ttl
    (seconds; 0 or less mints tickets that are already due), omit_expiry (no
    "expiresAt"), bad_expiry (this text as "expiresAt"; null for a real one),
    mint_failure ({status, code, message, times}: the next `times` mints, all when
    absent, fail with it; null to stop), text_every and text (a text message after
    every N binary messages to the client), on_connect (an ending applied as soon as a
    broker connects: {code, reason} or {drop: true}; null for none)."""
    rs = _rs(request)
    if request.method == "POST":
        b = await _body(request)
        for hid, target in (b.get("targets") or {}).items():
            if target is None:
                rs.targets.pop(int(hid), None)
            else:
                rs.targets[int(hid)] = str(target)
        if "ttl" in b:
            rs.ttl = float(b["ttl"])
        if "omit_expiry" in b:
            rs.omit_expiry = bool(b["omit_expiry"])
        if "bad_expiry" in b:
            rs.bad_expiry = None if b["bad_expiry"] is None else str(b["bad_expiry"])
        if "mint_failure" in b:
            rs.mint_failure = dict(b["mint_failure"]) if isinstance(b["mint_failure"], dict) else None
        if "text_every" in b:
            rs.text_every = max(0, int(b["text_every"]))
        if "text" in b:
            rs.text = str(b["text"])
        if "on_connect" in b:
            rs.on_connect = dict(b["on_connect"]) if isinstance(b["on_connect"], dict) else None
    return web.json_response(rs.config_view())


async def c_tickets(request: web.Request) -> web.Response:
    rs = _rs(request)
    return web.json_response([rs.tickets[sid].view() for sid in rs.ticket_order])


async def c_sessions(request: web.Request) -> web.Response:
    rs = _rs(request)
    return web.json_response([rs.sessions[sid].view() for sid in rs.session_order])


async def c_session(request: web.Request) -> web.Response:
    sess = _rs(request).find_session(request.match_info["sid"])
    if sess is None:
        return web.json_response({"error": f"no desktop session {request.match_info['sid']}"},
                                 status=404)
    return web.json_response(sess.view())


async def c_session_end(request: web.Request) -> web.Response:
    """Ends a live session: {code, reason} (default 4000 and "") or {drop: true}."""
    sess = _rs(request).find_session(request.match_info["sid"])
    if sess is None:
        return web.json_response({"error": f"no desktop session {request.match_info['sid']}"},
                                 status=404)
    if sess.state == "ended":
        return web.json_response({"ended": False, **sess.view()})
    sess.pending_end = await _body(request)
    sess.finish.set()
    with contextlib.suppress(asyncio.TimeoutError):
        await asyncio.wait_for(sess.ended.wait(), 15)
    return web.json_response({"ended": True, **sess.view()})


# ---- wiring ---------------------------------------------------------------------------

async def _shutdown(app: web.Application) -> None:
    app[RDP].end_all()


def register(app: web.Application) -> None:
    """Adds the desktop routes (service and /_control/) to the application."""
    app[RDP] = RdpState()
    r = app.router
    r.add_post("/api/vx/hosts/{id}/rdp", mint)
    r.add_get("/tunnel/rdp/{sid}", broker)
    r.add_get("/_control/rdp-config", c_config)
    r.add_post("/_control/rdp-config", c_config)
    r.add_get("/_control/rdp-tickets", c_tickets)
    r.add_get("/_control/rdp-sessions", c_sessions)
    r.add_get("/_control/rdp-sessions/{sid}", c_session)
    r.add_post("/_control/rdp-sessions/{sid}/end", c_session_end)
    app.on_shutdown.append(_shutdown)


def reset(app: web.Application) -> None:
    """Back to the start state (the control API's reset)."""
    app[RDP].end_all()
    app[RDP] = RdpState()
