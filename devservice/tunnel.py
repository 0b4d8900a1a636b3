"""The SSH tunnel: a WebSocket whose binary messages are relayed to and from the
workspace's SSH target: "host:port" for plain TCP, or a "ws://" or "wss://" URL of a
WebSocket forwarder in front of sshd (`vx forward`, the production path).

A workspace may carry a "tunnel" behaviour so tests can watch the client cope with a
misbehaving service: {"action": "close" | "text" | "drop" | "hang", "after_bytes": N,
"code": 1011, "reason": "...", "text": "...", "no_pong": bool}. The action happens once
N bytes have gone from the target to the client (at once when N is 0; then no target
is dialled for "close", "drop" and "hang").
"""

from __future__ import annotations

import asyncio
import logging
import time

import aiohttp
from aiohttp import WSMsgType, web

log = logging.getLogger("devservice")

# How long the tunnel keeps relaying the target's output after the client closed.
TUNNEL_DRAIN_S = 5.0
TUNNEL_DIAL_TIMEOUT_S = 10.0
READ_CHUNK = 64 * 1024


async def _act(request: web.Request, ws: web.WebSocketResponse, beh: dict, trec: dict) -> bool:
    """Performs the behaviour's action. Returns True when the tunnel is over."""
    action = beh.get("action")
    trec["acted"] = action
    if action == "close":
        await ws.close(code=int(beh.get("code", 1011)), message=str(beh.get("reason", "")).encode())
        return True
    if action == "drop":
        if request.transport is not None:
            request.transport.abort()
        return True
    if action == "text":
        await ws.send_str(str(beh.get("text", "unexpected text")))
        return False
    return False  # "hang" and unknown actions: keep the tunnel open, relay nothing more


class TargetClosed(Exception):
    """The target ended the stream in a way that is not an orderly end."""

    def __init__(self, code: int, reason: str):
        super().__init__(f"target closed with {code} {reason}")
        self.code = code
        self.reason = reason


class _TcpTarget:
    """A plain TCP target: the byte stream as it is."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.reader, self.writer = reader, writer

    async def read(self) -> bytes:
        return await self.reader.read(READ_CHUNK)

    async def write(self, data: bytes) -> None:
        self.writer.write(data)
        await self.writer.drain()

    async def write_eof(self) -> None:
        try:
            if self.writer.can_write_eof():
                self.writer.write_eof()
        except (OSError, RuntimeError):
            pass

    async def close(self) -> None:
        self.writer.close()


class _WsTarget:
    """A WebSocket target (a forwarder in front of sshd, as in production): binary
    messages carry the byte stream, a close 1000/1001 is its end, and our end of
    the stream is a close 1000."""

    def __init__(self, session: aiohttp.ClientSession, ws: aiohttp.ClientWebSocketResponse):
        self.session, self.ws = session, ws
        self.ended_by_us = False  # our close 1000 was sent: what follows is the end

    async def read(self) -> bytes:
        while True:
            msg = await self.ws.receive()
            if self.ended_by_us and msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED):
                return b""
            if msg.type == WSMsgType.BINARY:
                if msg.data:
                    return msg.data
                continue
            if msg.type == WSMsgType.TEXT:
                raise TargetClosed(1003, "text message from target")
            if msg.type in (WSMsgType.PING, WSMsgType.PONG):
                continue
            if msg.type == WSMsgType.CLOSE:
                # With autoclose off the code and reason come with the message.
                if msg.data in (1000, 1001):
                    return b""
                raise TargetClosed(int(msg.data or 1005), msg.extra if isinstance(msg.extra, str) else "")
            raise TargetClosed(1006, "connection lost")

    async def write(self, data: bytes) -> None:
        try:
            await self.ws.send_bytes(data)
        except (ConnectionError, RuntimeError) as exc:
            raise ConnectionError(str(exc)) from exc

    async def write_eof(self) -> None:
        # The client's orderly end becomes ours towards the target.
        self.ended_by_us = True
        try:
            await self.ws.close(code=1000)
        except (ConnectionError, RuntimeError):
            pass

    async def close(self) -> None:
        try:
            await self.ws.close()
        finally:
            await self.session.close()


async def _dial(target: str):
    if target.startswith(("ws://", "wss://")):
        session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=None, connect=TUNNEL_DIAL_TIMEOUT_S))
        try:
            ws = await asyncio.wait_for(
                session.ws_connect(target, compress=0, max_msg_size=0, autoclose=False, autoping=True),
                TUNNEL_DIAL_TIMEOUT_S)
        except BaseException:
            await session.close()
            raise
        return _WsTarget(session, ws)
    host, port = target.rsplit(":", 1)
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection(host.strip("[]"), int(port)), TUNNEL_DIAL_TIMEOUT_S)
    return _TcpTarget(reader, writer)


async def _discard_until_closed(ws: web.WebSocketResponse) -> None:
    while True:
        msg = await ws.receive()
        if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
            return


async def relay(request: web.Request, target: str | None, beh: dict, trec: dict) -> web.WebSocketResponse:
    ws = web.WebSocketResponse(max_msg_size=0, compress=False, autoclose=False,
                               autoping=not beh.get("no_pong"))
    await ws.prepare(request)
    try:
        return await _relay(request, ws, target, beh, trec)
    finally:
        trec["closed_at"] = time.time()
        if ws.close_code is not None:
            trec["close_code"] = ws.close_code


async def _relay(request, ws, target, beh, trec):
    action = beh.get("action")
    after = int(beh.get("after_bytes", 0) or 0)
    if action and after <= 0:
        if await _act(request, ws, beh, trec):
            trec["ended_by"] = f"behaviour {action}"
            return ws
        if action == "hang":
            await _discard_until_closed(ws)
            trec["ended_by"] = "behaviour hang"
            return ws
        action = None  # "text" was sent; relay normally from here

    try:
        if not target:
            raise OSError("workspace has no ssh target")
        peer = await _dial(target)
    except (OSError, ValueError, asyncio.TimeoutError, aiohttp.ClientError) as exc:
        log.info("tunnel %s: dial %s failed: %s", trec["workspace"], target, exc)
        trec["ended_by"] = "dial target"
        await ws.close(code=1011, message=b"dial target")
        return ws

    # Set once target_to_client starts closing the client's side. From then on the
    # client's side reads as closing or closed in client_to_target too, which is not
    # the client ending the tunnel: that close is still waiting for the client's
    # answer and must not be cancelled (aiohttp would record 1006 for it).
    closing_client = False

    async def target_to_client() -> str:
        nonlocal closing_client
        try:
            while True:
                try:
                    data = await peer.read()
                except TargetClosed as exc:
                    # Passed on as it came: the client sees the forwarder's own close.
                    trec["target_close"] = [exc.code, exc.reason]
                    if not ws.closed:
                        code = exc.code if 1000 <= exc.code < 5000 and exc.code not in (1005, 1006) else 1011
                        trec["close_code"] = code  # the close below may finish on the reading task
                        closing_client = True
                        await ws.close(code=code, message=exc.reason.encode()[:120])
                    return "target closed"
                if not data:
                    return "target eof"
                trec["bytes_down"] += len(data)
                await ws.send_bytes(data)
                if action and trec["bytes_down"] >= after and not trec.get("acted"):
                    closing_client = action == "close"
                    if await _act(request, ws, beh, trec):
                        return f"behaviour {action}"
                    if action == "hang":
                        await asyncio.Event().wait()  # relay nothing more; cancelled at the end
        except (ConnectionError, RuntimeError):
            return "client gone"

    async def client_to_target() -> str:
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.BINARY:
                trec["bytes_up"] += len(msg.data)
                try:
                    await peer.write(msg.data)
                except ConnectionError:
                    return "target error"
            elif msg.type in (WSMsgType.PING, WSMsgType.PONG):
                continue  # only seen with no_pong: unanswered on purpose
            elif msg.type == WSMsgType.TEXT:
                await ws.close(code=1003, message=b"text message")
                return "client text"
            elif msg.type == WSMsgType.CLOSE:
                return "client close"
            else:  # CLOSING (we are closing), CLOSED, ERROR
                return "closed"

    down = asyncio.create_task(target_to_client())
    up = asyncio.create_task(client_to_target())
    try:
        await asyncio.wait({down, up}, return_when=asyncio.FIRST_COMPLETED)
        if closing_client and not down.done():
            await asyncio.wait({down})  # the close's own timeout bounds this
        if down.done():
            trec["ended_by"] = down.result()
            if not ws.closed and trec["ended_by"] == "target eof":
                await ws.close(code=1000)
            try:
                await asyncio.wait_for(up, 2)
            except (asyncio.TimeoutError, Exception):
                up.cancel()
        else:
            trec["ended_by"] = up.result()
            if trec["ended_by"] == "client close":
                await peer.write_eof()
                try:
                    await asyncio.wait_for(down, TUNNEL_DRAIN_S)
                except asyncio.TimeoutError:
                    down.cancel()
            else:
                down.cancel()
            if not ws.closed:
                await ws.close(code=1000)
    finally:
        for t in (up, down):
            if not t.done():
                t.cancel()
        await peer.close()
    return ws
