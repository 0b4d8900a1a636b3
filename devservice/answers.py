"""The dev service's answers in the service's envelope, request helpers, and the
application key of its state, shared by every handler module."""

from __future__ import annotations

from typing import Any
from urllib.parse import unquote

from aiohttp import web

from .state import State

STATE = web.AppKey("state", State) if hasattr(web, "AppKey") else "state"


# ---- answers ---------------------------------------------------------------

def ok(data: Any, status: int = 200) -> web.Response:
    return web.json_response({"success": True, "data": data}, status=status)


def fail(status: int, message: str, code: str) -> web.Response:
    return web.json_response({"success": False, "message": message, "code": code}, status=status)


def plain(data: Any, status: int = 200) -> web.Response:
    return web.json_response(data, status=status)


def unauthorized() -> web.Response:
    return fail(401, "unauthorized", "unauthorized")


def raw_path_only(request: web.Request) -> str:
    return request.raw_path.split("?", 1)[0]


def path_segments(request: web.Request) -> list[str]:
    """The raw path split at "/" and each segment percent-decoded on its own, so an
    escaped "/" inside a workspace name stays inside its segment."""
    return [unquote(s) for s in raw_path_only(request).split("/")]


def htu_candidates(request: web.Request) -> list[str]:
    host = request.headers.get("Host") or request.host
    return [host + (request.path or "/"), host + (raw_path_only(request) or "/")]


def state_of(request: web.Request) -> State:
    return request.app[STATE]
