"""The SSH tunnel: a WebSocket whose binary messages are relayed to and from a TCP target.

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
        host, port = target.rsplit(":", 1)
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host.strip("[]"), int(port)), TUNNEL_DIAL_TIMEOUT_S)
    except (OSError, ValueError, asyncio.TimeoutError) as exc:
        log.info("tunnel %s: dial %s failed: %s", trec["workspace"], target, exc)
        trec["ended_by"] = "dial target"
        await ws.close(code=1011, message=b"dial target")
        return ws

    async def target_to_client() -> str:
        try:
            while True:
                data = await reader.read(READ_CHUNK)
                if not data:
                    return "target eof"
                trec["bytes_down"] += len(data)
                await ws.send_bytes(data)
                if action and trec["bytes_down"] >= after and not trec.get("acted"):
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
                writer.write(msg.data)
                try:
                    await writer.drain()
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
        done, _ = await asyncio.wait({down, up}, return_when=asyncio.FIRST_COMPLETED)
        if down in done:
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
                try:
                    if writer.can_write_eof():
                        writer.write_eof()
                except (OSError, RuntimeError):
                    pass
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
        writer.close()
    return ws
