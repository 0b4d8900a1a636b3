"""The dev service's /_control/ API: what tests and the demo use to set the
service's state, inject failures and read what clients sent."""

from __future__ import annotations

import asyncio
import base64
import json
import os
import time
from typing import Any

from aiohttp import web

from . import hosts, kube, rdp
from .answers import plain, state_of
from .state import State, Workspace, rfc3339

async def _body(request: web.Request) -> Any:
    text = await request.text()
    return json.loads(text) if text.strip() else {}


async def c_reset(request: web.Request) -> web.Response:
    state_of(request).reset()
    hosts.reset(request.app)
    kube.reset(request.app)
    rdp.reset(request.app)
    return plain({"ok": True})


async def c_tokens(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    kwargs = {k: b[k] for k in ("sub", "typ", "label", "session_id", "signed_in_at",
                                "last_used_at", "extra_claims", "email", "name", "org",
                                "user_id") if k in b}
    kwargs["exp_in"] = b.get("exp_in", 3600)
    sess = st.issue_token(**kwargs)
    return plain({"token": sess["token"], "session_id": sess["id"], "sub": sess["sub"],
                  "expires_at": rfc3339(sess["expires_at"])})


async def c_workspaces_get(request: web.Request) -> web.Response:
    st = state_of(request)
    scheme = st.options.get("ssh_url_scheme", "ws")
    return plain([w.control_view(st.base_url, scheme) for w in st.workspaces.values()])


async def c_workspaces_post(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    items = b if isinstance(b, list) else b.get("workspaces", [])
    replace = True if isinstance(b, list) else b.get("replace", True)
    if replace:
        st.workspaces.clear()
    for spec in items:
        st.workspaces[spec["name"]] = Workspace(spec)
    return await c_workspaces_get(request)


async def c_workspace_patch(request: web.Request) -> web.Response:
    """Change one workspace in place (phase, ssh_target, delays, ...)."""
    st = state_of(request)
    b = await _body(request)
    ws = st.workspaces.get(b.get("name"))
    if ws is None:
        return plain({"error": "no such workspace"}, status=404)
    ws.refresh()
    for field, attr in (("label", "label"), ("phase", "phase"), ("start_delay", "start_delay"),
                        ("stop_delay", "stop_delay"), ("fail_on_start", "fail_on_start"),
                        ("ssh_target", "ssh_target"), ("ssh_url", "ssh_url_override"),
                        ("ssh_ready", "ssh_ready_override"), ("tunnel", "tunnel")):
        if field in b:
            setattr(ws, attr, b[field])
    if "phase" in b:
        ws.pending = None
    return plain(ws.control_view(st.base_url, st.options.get("ssh_url_scheme", "ws")))


async def c_device_config(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    cfg = st.device_cfg
    for k in ("interval", "expires_in", "auto_approve", "reject_bad_key_proof",
              "token_exp_in", "label"):
        if k in b:
            cfg[k] = b[k]
    if "complete_link" in b:
        cfg["complete_link"] = bool(b["complete_link"])
    if "empty_complete" in b:
        cfg["complete_link"] = not b["empty_complete"]
    if "user" in b and isinstance(b["user"], dict):
        cfg["user"].update(b["user"])
    return plain({k: v for k, v in cfg.items()})


def _attempt_view(st: State, a: dict) -> dict:
    v = {k: a[k] for k in ("device_code", "user_code", "interval", "expires_in", "polls",
                           "user", "label", "session_id", "key_x", "key_proofs")}
    v["status"] = st.device_status(a)
    v["created"] = rfc3339(a["created"])
    return v


async def c_device_get(request: web.Request) -> web.Response:
    st = state_of(request)
    return plain([_attempt_view(st, a) for a in st.device_attempts])


async def c_device_decide(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    action = request.match_info["action"]
    deadline = time.monotonic() + float(b.get("wait", 0) or 0)
    while True:
        a = st.find_attempt(b.get("user_code"))
        if a is not None and st.device_status(a) == "pending":
            break
        if time.monotonic() >= deadline:
            return plain({"error": "no pending device sign-in"}, status=404)
        await asyncio.sleep(0.05)
    if action == "approve":
        for k in ("sub", "email", "name", "org", "user_id"):
            if k in b:
                a["user"][k] = b[k]
        if "label" in b:
            a["label"] = b["label"]
        a["status"] = "approved"
    elif action == "deny":
        a["status"] = "denied"
    else:
        a["status"] = "expired"
    return plain(_attempt_view(st, a))


async def c_service_credentials(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    cid = b["client_id"]
    st.service_creds[cid] = {
        "client_secret": b["client_secret"],
        "sub": b.get("sub", f"svc-{cid}"),
        "expires_in": int(b.get("expires_in", 3600)),
        "label": b.get("label", f"service {cid}"),
        "email": b.get("email", f"{cid}@service.orvanta.test"),
        "name": b.get("name", ""),
        "org": b.get("org", "Orvanta Dev"),
        "user_id": b.get("user_id"),
    }
    return plain({"ok": True})


async def c_fail_post(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    rule = {
        "method": str(b.get("method", "*")).upper(),
        "path": b["path"],
        "status": int(b.get("status", 500)),
        "body": b.get("body"),
        "raw": b.get("raw"),
        "content_type": b.get("content_type"),
        "times": b.get("times", 1),
        "delay": float(b.get("delay", 0) or 0),
        "hits": 0,
    }
    st.failures.append(rule)
    return plain(rule)


async def c_fail_get(request: web.Request) -> web.Response:
    return plain(state_of(request).failures)


async def c_fail_delete(request: web.Request) -> web.Response:
    state_of(request).failures.clear()
    return plain({"ok": True})


async def c_requests_get(request: web.Request) -> web.Response:
    st = state_of(request)
    path = request.query.get("path")
    method = request.query.get("method")
    out = [r for r in st.requests
           if (path is None or path in (r["path"], r["raw_path"]))
           and (method is None or r["method"] == method.upper())]
    return plain(out)


async def c_requests_delete(request: web.Request) -> web.Response:
    state_of(request).requests.clear()
    return plain({"ok": True})


async def c_authorized_keys(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    st.authorized_keys_path = b.get("path")
    return plain({"path": st.authorized_keys_path})


async def c_manifest(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    st.manifest_delay = 0
    if isinstance(b, dict) and "raw" in b and b["raw"] is not None:
        st.manifest = {"__raw__": str(b["raw"])}  # served byte for byte
    elif isinstance(b, dict) and "doc" in b:
        st.manifest = b["doc"]
    else:
        st.manifest = b
    if isinstance(b, dict) and ("raw" in b or "doc" in b):
        st.manifest_delay = float(b.get("delay") or 0)
    return plain({"ok": True})


async def c_files(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    if "data_b64" in b:
        data = base64.b64decode(b["data_b64"])
    else:
        data = str(b.get("text", "")).encode()
    st.files[b["name"]] = {"data": data,
                           "content_type": b.get("content_type", "application/octet-stream"),
                           "options": {k: b[k] for k in ("status", "truncate", "delay") if k in b}}
    return plain({"ok": True, "size": len(data)})


async def c_sessions(request: web.Request) -> web.Response:
    st = state_of(request)
    return plain([st.control_session_view(s) for s in st.sessions])


async def c_revoke(request: web.Request) -> web.Response:
    """Revokes sessions by session_id, token or sub (all of that user's)."""
    st = state_of(request)
    b = await _body(request)
    n = 0
    for sess in st.sessions:
        if sess["revoked"]:
            continue
        if ("session_id" in b and sess["id"] == b["session_id"]) or \
                ("token" in b and sess["token"] == b["token"]) or \
                ("sub" in b and sess["sub"] == b["sub"]):
            sess["revoked"] = True
            n += 1
    return plain({"revoked": n})


async def c_keys(request: web.Request) -> web.Response:
    return plain(state_of(request).keys)


async def c_options(request: web.Request) -> web.Response:
    st = state_of(request)
    b = await _body(request)
    st.options.update(b)
    return plain(st.options)


async def c_tunnels(request: web.Request) -> web.Response:
    return plain(state_of(request).tunnels)


async def c_info(request: web.Request) -> web.Response:
    st = state_of(request)
    return plain({"url": st.base_url, "pid": os.getpid()})


def register(app: web.Application) -> None:
    r = app.router
    r.add_get("/_control/info", c_info)
    r.add_post("/_control/reset", c_reset)
    r.add_post("/_control/tokens", c_tokens)
    r.add_get("/_control/workspaces", c_workspaces_get)
    r.add_post("/_control/workspaces", c_workspaces_post)
    r.add_post("/_control/workspace", c_workspace_patch)
    r.add_post("/_control/device/config", c_device_config)
    r.add_get("/_control/device", c_device_get)
    r.add_post("/_control/device/{action:approve|deny|expire}", c_device_decide)
    r.add_post("/_control/service-credentials", c_service_credentials)
    r.add_post("/_control/fail", c_fail_post)
    r.add_get("/_control/fail", c_fail_get)
    r.add_delete("/_control/fail", c_fail_delete)
    r.add_get("/_control/requests", c_requests_get)
    r.add_delete("/_control/requests", c_requests_delete)
    r.add_post("/_control/authorized-keys", c_authorized_keys)
    r.add_post("/_control/manifest", c_manifest)
    r.add_post("/_control/files", c_files)
    r.add_get("/_control/sessions", c_sessions)
    r.add_get("/_control/keys", c_keys)
    r.add_post("/_control/revoke", c_revoke)
    r.add_post("/_control/options", c_options)
    r.add_get("/_control/tunnels", c_tunnels)
