"""HTTP and WebSocket handlers of the development service (its /_control/ API is
in control.py)."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import time

from aiohttp import web

from .crypto import ProofError, verify_proof
from .sshkeys import KeyError_, parse_authorized_key
from . import control, hosts, kube, rdp
from .answers import (STATE, fail, htu_candidates, ok, path_segments, plain, raw_path_only,
                      state_of, unauthorized)
from .tunnel import relay
from .state import State, rfc3339

log = logging.getLogger("devservice")

# ---- middleware: record, verify proof, inject failures, authenticate --------

@web.middleware
async def front(request: web.Request, handler):
    st = state_of(request)
    if request.path.startswith("/_control/"):
        return await handler(request)

    headers: dict[str, str] = {}
    for k, v in request.raw_headers:
        name, value = k.decode("latin-1"), v.decode("latin-1")
        headers[name] = f"{headers[name]}, {value}" if name in headers else value
    is_upgrade = request.headers.get("Upgrade", "").lower() == "websocket"
    body = "" if is_upgrade else (await request.read()).decode("utf-8", "replace")
    try:
        parsed = json.loads(body) if body else None
    except json.JSONDecodeError:
        parsed = None

    proof_rec = {"present": False, "ok": False, "error": None}
    proof_value = request.headers.get("VX-Proof")
    proof_info = None
    if proof_value is not None:
        proof_rec["present"] = True
        try:
            proof_info = verify_proof(proof_value, request.method, htu_candidates(request), st.seen_jti)
            proof_rec["ok"] = True
        except ProofError as exc:
            proof_rec["error"] = str(exc)

    sess, auth_reason = st.authenticate(request.headers.get("Authorization"))
    rec = {
        "id": st.next_request_id,
        "time": time.time(),
        "method": request.method,
        "path": request.path,
        "raw_path": raw_path_only(request),
        "query": request.query_string,
        "headers": headers,
        "body": body,
        "json": parsed,
        "proof": proof_rec,
        "proof_jwk_x": proof_info["jwk_x"] if proof_info else None,
        "key_proof": None,
        "key_proof_jwk_x": None,
        "token_sub": sess["sub"] if sess else None,
        "session_id": sess["id"] if sess else None,
        "auth_error": auth_reason or None,
        "status": None,
        "injected": False,
    }
    st.next_request_id += 1
    st.requests.append(rec)
    request["rec"] = rec

    rule = st.match_failure(request.method, request.path, raw_path_only(request))
    if rule is not None:
        rec["injected"] = True
        if rule.get("delay"):
            await asyncio.sleep(rule["delay"])
        if rule["raw"] is not None:
            resp = web.Response(status=rule["status"], body=str(rule["raw"]).encode(),
                                headers={"Content-Type": rule.get("content_type") or "text/plain"})
        elif rule["body"] is not None:
            resp = web.Response(status=rule["status"], body=json.dumps(rule["body"]).encode(),
                                headers={"Content-Type": rule.get("content_type") or "application/json"})
        else:
            resp = web.Response(status=rule["status"])
        rec["status"] = resp.status
        log.info("%s %s -> %d (injected)", request.method, request.path, resp.status)
        return resp

    if proof_rec["present"] and not proof_rec["ok"]:
        resp = fail(401, f"bad request proof: {proof_rec['error']}", "bad_proof")
    elif (request.path.startswith("/api/vx/") or request.path.startswith("/tunnel/")) and sess is None:
        resp = unauthorized()
    else:
        if sess is not None:
            sess["last_used_at"] = time.time()
            if proof_info is not None:
                sess["key_x"] = sess["key_x"] or proof_info["jwk_x"]
        request["session"] = sess
        try:
            resp = await handler(request)
        except web.HTTPException as exc:
            if exc.status == 404:
                resp = fail(404, "not found", "not_found")
            elif exc.status == 405:
                resp = fail(405, "method not allowed", "method_not_allowed")
            else:
                raise
    rec["status"] = resp.status
    log.info("%s %s -> %d%s", request.method, request.path, resp.status,
             f" (proof: {proof_rec['error']})" if proof_rec["error"] else "")
    return resp


# ---- /api/vx ----------------------------------------------------------------

async def list_workspaces(request: web.Request) -> web.Response:
    return ok(state_of(request).workspace_views())


async def workspace_action(request: web.Request) -> web.Response:
    st = state_of(request)
    segs = path_segments(request)  # ["", "api", "vx", "workspaces", name, action]
    if len(segs) != 6 or segs[5] not in ("start", "stop"):
        return fail(404, "not found", "not_found")
    name, action = segs[4], segs[5]
    ws = st.workspaces.get(name)
    if ws is None:
        return fail(404, "no such workspace", "not_found")
    ws.start() if action == "start" else ws.stop()
    return ok(ws.view(st.base_url, st.options.get("ssh_url_scheme", "ws")))


async def list_ssh_keys(request: web.Request) -> web.Response:
    st = state_of(request)
    sub = request["session"]["sub"]
    return ok([{"fingerprint": k["fingerprint"], "name": k["name"]}
               for k in st.keys if k["sub"] == sub])


async def add_ssh_key(request: web.Request) -> web.Response:
    st = state_of(request)
    sub = request["session"]["sub"]
    try:
        body = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        return fail(400, "request body is not JSON", "bad_request")
    if not isinstance(body, dict):
        return fail(400, "request body must be an object", "bad_request")
    try:
        key = parse_authorized_key(body.get("public_key"))
    except KeyError_ as exc:
        return fail(400, f"invalid public key: {exc}", "invalid_key")
    name = body.get("name") if isinstance(body.get("name"), str) else key["comment"]
    for existing in st.keys:
        if existing["sub"] == sub and existing["fingerprint"] == key["fingerprint"]:
            existing["name"] = name
            return ok({"fingerprint": key["fingerprint"], "name": name})
    st.keys.append({"sub": sub, "fingerprint": key["fingerprint"], "name": name,
                    "public_key": key["line"], "created_at": rfc3339(time.time())})
    if st.authorized_keys_path:
        path = st.authorized_keys_path
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        fresh = not os.path.exists(path)
        current = "" if fresh else open(path, encoding="utf-8", errors="replace").read()
        blob_b64 = key["line"].split()[1]
        if not any(len(f) > 1 and f[1] == blob_b64 for f in (ln.split() for ln in current.splitlines())):
            with open(path, "a", encoding="utf-8") as fh:
                if current and not current.endswith("\n"):
                    fh.write("\n")
                fh.write(key["line"] + "\n")
        if fresh:
            os.chmod(path, 0o600)
    return ok({"fingerprint": key["fingerprint"], "name": name}, status=201)


async def whoami(request: web.Request) -> web.Response:
    st = state_of(request)
    sess = request["session"]
    user = st.users.get(str(sess["sub"])) or {"user_id": 0, "email": "", "name": "", "org": ""}
    return ok({"user_id": user["user_id"], "email": user["email"], "name": user["name"],
               "org": user["org"]})


async def logout(request: web.Request) -> web.Response:
    st = state_of(request)
    sub = request["session"]["sub"]
    n = 0
    for sess in st.sessions:
        if sess["sub"] == sub and not sess["revoked"]:
            sess["revoked"] = True
            n += 1
    return ok({"revoked": n})


async def list_sessions(request: web.Request) -> web.Response:
    st = state_of(request)
    cur = request["session"]
    return ok([st.session_view(s, cur) for s in st.sessions
               if s["sub"] == cur["sub"] and not s["revoked"]])


async def delete_session(request: web.Request) -> web.Response:
    st = state_of(request)
    cur = request["session"]
    segs = path_segments(request)  # ["", "api", "vx", "sessions", id]
    if len(segs) != 5:
        return fail(404, "not found", "not_found")
    for s in st.sessions:
        if s["id"] == segs[4] and s["sub"] == cur["sub"] and not s["revoked"]:
            s["revoked"] = True
            return ok({"id": s["id"]})
    return fail(404, "no such session", "not_found")


# ---- sign-in ----------------------------------------------------------------

async def device_start(request: web.Request) -> web.Response:
    st = state_of(request)
    a = st.new_device_attempt()
    base = st.base_url
    complete = f"{base}/device?user_code={a['user_code']}" if st.device_cfg["complete_link"] else ""
    return plain({
        "device_code": a["device_code"],
        "user_code": a["user_code"],
        "verification_uri": f"{base}/device",
        "verification_uri_complete": complete,
        "interval": a["interval"],
        "expires_in": a["expires_in"],
    })


async def device_token(request: web.Request) -> web.Response:
    st = state_of(request)
    rec = request["rec"]
    try:
        body = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        body = None
    if not isinstance(body, dict):
        return plain({"error": "invalid_request"}, status=400)

    key_x = None
    if "key_proof" in body:
        kp = {"present": True, "ok": False, "error": None}
        host = request.headers.get("Host") or request.host
        try:
            info = verify_proof(body["key_proof"], "POST",
                                [host + "/api/auth/device/token"], st.seen_jti)
            kp["ok"] = True
            rec["key_proof_jwk_x"] = key_x = info["jwk_x"]
        except ProofError as exc:
            kp["error"] = str(exc)
        rec["key_proof"] = kp
    else:
        rec["key_proof"] = {"present": False, "ok": False, "error": None}

    attempt = next((a for a in st.device_attempts if a["device_code"] == body.get("device_code")), None)
    if attempt is None:
        return plain({"error": "invalid_device_code"}, status=400)
    attempt["key_proofs"].append(rec["key_proof"])
    if rec["key_proof"]["present"] and not rec["key_proof"]["ok"] and st.device_cfg["reject_bad_key_proof"]:
        return plain({"error": "bad_proof", "message": rec["key_proof"]["error"]}, status=401)
    if key_x:
        attempt["key_x"] = key_x

    status = st.device_status(attempt)
    attempt["polls"] += 1
    if status == "pending":
        if st.device_cfg["auto_approve"] and attempt["polls"] >= 1:
            attempt["status"] = "approved"  # the next poll collects the token
        return plain({"status": "pending"})
    if status == "approved":
        user = attempt["user"]
        profile = {k: user.get(k) for k in ("email", "name", "org", "user_id")}
        sess = st.issue_token(sub=user.get("sub", "dev-user"), typ="user",
                              exp_in=st.device_cfg["token_exp_in"], label=attempt["label"],
                              **profile)
        sess["key_x"] = attempt["key_x"]
        attempt["session_id"] = sess["id"]
        attempt["status"] = "consumed"
        return plain({"status": "approved", "access_token": sess["token"], "token_type": "Bearer"})
    return plain({"status": status})


async def service_token(request: web.Request) -> web.Response:
    st = state_of(request)
    try:
        body = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        body = None
    if not isinstance(body, dict):
        return plain({"error": "invalid_request"}, status=400)
    cred = st.service_creds.get(body.get("client_id"))
    if cred is None or cred["client_secret"] != body.get("client_secret"):
        return plain({"error": "invalid_client"}, status=401)
    sess = st.issue_token(sub=cred["sub"], typ="service", exp_in=cred["expires_in"],
                          label=cred["label"], email=cred.get("email"), name=cred.get("name"),
                          org=cred.get("org"), user_id=cred.get("user_id"))
    return plain({"access_token": sess["token"], "token_type": "Bearer",
                  "expires_in": cred["expires_in"]})


DEVICE_PAGE = """<!doctype html><html><head><title>Orvanta dev sign-in</title></head><body>
<h1>Orvanta development service</h1><p>Sign-in code: <b>{code}</b></p>
<form method="post" action="/device/approve"><input type="hidden" name="user_code" value="{code}">
<button>Approve</button></form>
<form method="post" action="/device/deny"><input type="hidden" name="user_code" value="{code}">
<button>Deny</button></form></body></html>"""


async def device_page(request: web.Request) -> web.Response:
    code = request.query.get("user_code", "")
    if not code:
        a = state_of(request).find_attempt(None)
        code = a["user_code"] if a else ""
    safe = "".join(c for c in code if c.isalnum() or c == "-")
    return web.Response(text=DEVICE_PAGE.format(code=safe), content_type="text/html")


async def device_page_action(request: web.Request) -> web.Response:
    st = state_of(request)
    form = await request.post()
    a = st.find_attempt(form.get("user_code") or None)
    if a is None or st.device_status(a) != "pending":
        return web.Response(status=404, text="no pending sign-in with that code\n")
    a["status"] = "approved" if request.path.endswith("/approve") else "denied"
    return web.Response(text=f"sign-in {a['status']}; you may close this page\n")


# ---- update manifest and downloads -------------------------------------------

async def manifest(request: web.Request) -> web.StreamResponse:
    st = state_of(request)
    if st.manifest is None:
        return fail(404, "no manifest", "not_found")
    if isinstance(st.manifest, dict) and "__raw__" in st.manifest:
        text = st.manifest["__raw__"]
    else:
        text = json.dumps(st.manifest)
    delay = getattr(st, "manifest_delay", 0)
    if not delay:
        return web.Response(text=text, content_type="application/json")
    # A slow manifest: the headers and half the body at once, the rest after the delay.
    body = text.encode()
    resp = web.StreamResponse(headers={"Content-Type": "application/json"})
    resp.content_length = len(body)
    await resp.prepare(request)
    await resp.write(body[:len(body) // 2])
    await asyncio.sleep(delay)
    await resp.write(body[len(body) // 2:])
    await resp.write_eof()
    return resp


FILE_PIECE = 64 * 1024


async def vx_file(request: web.Request) -> web.StreamResponse:
    """A served file, with the misbehaviour control set: another "status", a body
    cut after "truncate" bytes (the full length still announced, then the
    connection dropped), or "delay" seconds after each 64 KiB piece."""
    st = state_of(request)
    f = st.files.get(request.match_info["name"])
    if f is None:
        return fail(404, "not found", "not_found")
    data, opts = f["data"], f.get("options") or {}
    cut = opts.get("truncate")
    if cut is None and not opts.get("delay"):
        return web.Response(body=data, status=opts.get("status", 200),
                            content_type=f["content_type"])
    resp = web.StreamResponse(status=opts.get("status", 200),
                              headers={"Content-Type": f["content_type"]})
    resp.content_length = len(data)
    await resp.prepare(request)
    body = data if cut is None else data[:cut]
    for at in range(0, len(body), FILE_PIECE):
        await resp.write(body[at:at + FILE_PIECE])
        if opts.get("delay"):
            await asyncio.sleep(opts["delay"])
    if cut is not None:
        request.transport.close()
        return resp
    await resp.write_eof()
    return resp


# ---- tunnel -------------------------------------------------------------------

async def tunnel(request: web.Request) -> web.StreamResponse:
    st = state_of(request)
    segs = path_segments(request)  # ["", "tunnel", "ssh", name]
    if len(segs) != 4:
        return fail(404, "not found", "not_found")
    ws_rec = st.workspaces.get(segs[3])
    if ws_rec is None:
        return fail(404, "no such workspace", "not_found")
    if request.headers.get("Upgrade", "").lower() != "websocket":
        return fail(426, "websocket upgrade required", "upgrade_required")
    trec = {"workspace": ws_rec.name, "opened_at": time.time(), "closed_at": None,
            "target": ws_rec.ssh_target, "bytes_up": 0, "bytes_down": 0,
            "close_code": None, "ended_by": None, "acted": None,
            "session_id": request["session"]["id"]}
    st.tunnels.append(trec)
    return await relay(request, ws_rec.ssh_target, dict(ws_rec.tunnel or {}), trec)


# ---- application --------------------------------------------------------------

def build_app(st: State) -> web.Application:
    app = web.Application(middlewares=[front], client_max_size=64 * 1024 * 1024)
    app[STATE] = st
    r = app.router
    r.add_get("/api/vx/workspaces", list_workspaces)
    r.add_post("/api/vx/workspaces/{tail:.+}", workspace_action)
    r.add_get("/api/vx/ssh-keys", list_ssh_keys)
    r.add_post("/api/vx/ssh-keys", add_ssh_key)
    r.add_get("/api/vx/whoami", whoami)
    r.add_post("/api/vx/logout", logout)
    r.add_get("/api/vx/sessions", list_sessions)
    r.add_delete("/api/vx/sessions/{tail:.+}", delete_session)
    r.add_post("/api/auth/device/start", device_start)
    r.add_post("/api/auth/device/token", device_token)
    r.add_post("/api/auth/service/token", service_token)
    r.add_get("/device", device_page)
    r.add_post("/device/approve", device_page_action)
    r.add_post("/device/deny", device_page_action)
    r.add_get("/vx/manifest.json", manifest)
    r.add_get("/vx/{name}", vx_file)
    r.add_get("/tunnel/ssh/{tail:.+}", tunnel)

    control.register(app)
    hosts.register(app)
    kube.register(app)
    rdp.register(app)
    return app
