"""The dev service's remote hosts from a test's side: its control API, and a small
WebSocket client of the terminal frame protocol for driving a session directly.

    hosts = HostControl(svc)
    hosts.set_hosts([...]); hosts.configure(graceMs=2000, buffer=4096, pause=1.5)
    s = hosts.session()          # the newest session's record
    hosts.cut(s["id"]); hosts.output(s["id"]) -> bytes
"""

from __future__ import annotations

import asyncio
import base64
import json
import time
from typing import Any

from devsvc import DevService


class HostControl:
    def __init__(self, svc: DevService):
        self.svc = svc

    def hosts(self) -> list[dict]:
        return self.svc._control("GET", "hosts")

    def set_hosts(self, hosts: list[dict]) -> list[dict]:
        return self.svc._control("POST", "hosts", hosts)

    def configure(self, **settings: Any) -> dict:
        """Defaults for new sessions and switches: graceMs, buffer (bytes), reauth (bool)
        with reauth_message, pause (seconds during which attaches get 503),
        attach_error ({reason?, message?, code?} sent instead of "hello", or None)."""
        return self.svc._control("POST", "host-config", settings)

    def config(self) -> dict:
        return self.svc._control("GET", "host-config")

    def sessions(self) -> list[dict]:
        return self.svc._control("GET", "host-sessions")

    def session(self, sid: str = "last") -> dict:
        return self.svc._control("GET", f"host-sessions/{sid}")

    def _act(self, sid: str, action: str, body: Any = None) -> Any:
        return self.svc._control("POST", f"host-sessions/{sid}/{action}", body or {})

    def output(self, sid: str = "last") -> bytes:
        """Everything the session's shell wrote so far (the terminal's echo included)."""
        return base64.b64decode(self.svc._control("GET", f"host-sessions/{sid}/output")["data"])

    def cut(self, sid: str = "last", pause: float | None = None) -> bool:
        """Drops the attached connection without a close frame; False when none was
        attached. pause: attaches are then refused (503) for that many seconds."""
        return self._act(sid, "cut", {} if pause is None else {"pause": pause})["cut"]

    def set_session(self, sid: str = "last", **settings: Any) -> dict:
        """graceMs and/or buffer of one session."""
        return self._act(sid, "config", settings)

    def type(self, text: str, sid: str = "last") -> None:
        """Writes to the shell's terminal as if typed (works with no client attached)."""
        self._act(sid, "input", {"data_b64": base64.b64encode(text.encode()).decode()})

    def error(self, sid: str = "last", code: int | None = None, end: bool = True, **frame: Any) -> dict:
        """Sends {"type":"error", reason?, message?}; then a close with `code` when given."""
        body = dict(frame, end=end)
        if code is not None:
            body["code"] = code
        return self._act(sid, "error", body)

    def close(self, code: int, sid: str = "last", text: str = "", end: bool = True) -> dict:
        return self._act(sid, "close", {"code": code, "text": text, "end": end})

    def wait(self, pred, sid: str = "last", timeout: float = 20) -> dict:
        """Polls the session's record until pred(record) holds."""
        deadline = time.monotonic() + timeout
        while True:
            rec = self.session(sid)
            if pred(rec):
                return rec
            if time.monotonic() >= deadline:
                raise AssertionError(f"host session never reached the expected state: {rec}")
            time.sleep(0.02)

    def wait_output(self, needle: bytes, sid: str = "last", timeout: float = 20, count: int = 1) -> bytes:
        deadline = time.monotonic() + timeout
        while True:
            out = self.output(sid)
            if out.count(needle) >= count:
                return out
            if time.monotonic() >= deadline:
                raise AssertionError(f"{needle!r} never appeared in the session's output: {out[-500:]!r}")
            time.sleep(0.02)


class FrameClient:
    """One WebSocket connection to a session, reading frames as parsed JSON."""

    def __init__(self, ws):
        self.ws = ws
        self.data = bytearray()  # decoded stdout, in arrival order
        self.offsets: list[tuple[int, int]] = []  # (off, length) of each stdout frame

    @classmethod
    async def dial(cls, http, svc: DevService, ws_url: str, token: str, query: str = ""):
        url = svc.url.replace("http://", "ws://") + ws_url + (("?" + query) if query else "")
        ws = await http.ws_connect(url, headers={"Authorization": f"Bearer {token}"},
                                   autoclose=False, autoping=True)
        return cls(ws)

    async def frame(self, timeout: float = 20) -> dict | None:
        """The next text frame as JSON; None once the connection is closed."""
        from aiohttp import WSMsgType
        while True:
            msg = await asyncio.wait_for(self.ws.receive(), timeout)
            if msg.type == WSMsgType.TEXT:
                f = json.loads(msg.data)
                if f.get("type") == "stdout":
                    piece = base64.b64decode(f["data"])
                    self.offsets.append((f["off"], len(piece)))
                    self.data += piece
                return f
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSED, WSMsgType.CLOSING, WSMsgType.ERROR):
                return None

    async def until(self, needle: bytes, timeout: float = 20) -> list[dict]:
        """Reads frames until needle appears in output that was not there before (it
        may begin in older output but must end in newer); returns the frames."""
        start, frames = len(self.data), []
        while self.data.find(needle, max(0, start - len(needle) + 1)) < 0:
            f = await self.frame(timeout)
            assert f is not None, f"closed before {needle!r}; got {bytes(self.data)!r}"
            frames.append(f)
        return frames

    async def send(self, **frame: Any) -> None:
        await self.ws.send_str(json.dumps(frame))

    async def type(self, text: str) -> None:
        await self.send(type="stdin", data=base64.b64encode(text.encode()).decode())

    @property
    def close_code(self):
        return self.ws.close_code
