"""Self-tests of the development service: envelope, tokens, request proofs, workspaces,
sign-in, control API and the SSH tunnel."""

import asyncio
import base64
import hashlib
import json
import socket
import threading
import time

import pytest

from devsvc import DevService, make_proof, new_device_key, public_key_line


@pytest.fixture(scope="module")
def svc():
    s = DevService.start()
    yield s
    s.stop()


@pytest.fixture(autouse=True)
def clean(svc):
    svc.reset()
    yield


def test_ready_line_and_unauthorized_envelope(svc):
    assert svc.url.startswith("http://127.0.0.1:")
    status, body = svc.api("GET", "/api/vx/workspaces")
    assert status == 401
    assert body == {"success": False, "message": "unauthorized", "code": "unauthorized"}


def test_foreign_and_revoked_tokens_rejected(svc):
    header = base64.urlsafe_b64encode(b'{"alg":"HS256","typ":"JWT"}').rstrip(b"=").decode()
    payload = base64.urlsafe_b64encode(b'{"sub":"x","typ":"user"}').rstrip(b"=").decode()
    assert svc.api("GET", "/api/vx/whoami", token=f"{header}.{payload}.abcd")[0] == 401
    tok = svc.issue_token(sub="alice", email="a@x", name="Alice", org="Acme", user_id=7)
    status, body = svc.api("GET", "/api/vx/whoami", token=tok)
    assert status == 200
    assert body == {"success": True, "data": {"user_id": 7, "email": "a@x", "name": "Alice", "org": "Acme"}}
    other = svc.issue_token(sub="alice")
    assert svc.api("POST", "/api/vx/logout", token=tok)[0] == 200
    assert svc.api("GET", "/api/vx/whoami", token=tok)[0] == 401
    assert svc.api("GET", "/api/vx/whoami", token=other)[0] == 401
    expired = svc.issue_token(sub="bob", exp_in=-10)
    assert svc.api("GET", "/api/vx/whoami", token=expired)[0] == 401


def test_token_claims_and_no_exp(svc):
    tok = svc.issue_token(sub="carol", exp_in=None, typ="service")
    claims = json.loads(base64.urlsafe_b64decode(tok.split(".")[1] + "=="))
    assert claims["sub"] == "carol" and claims["typ"] == "service" and "exp" not in claims
    assert "iat" in claims
    assert svc.api("GET", "/api/vx/whoami", token=tok)[0] == 200


def test_proof_accepted_and_recorded(svc):
    key = new_device_key()
    tok = svc.issue_token(sub="alice")
    url = svc.url + "/api/vx/workspaces?x=1"
    status, _ = svc.api("GET", "/api/vx/workspaces?x=1", token=tok, proof=make_proof(key, "GET", url))
    assert status == 200
    rec = svc.requests(path="/api/vx/workspaces")[-1]
    assert rec["proof"] == {"present": True, "ok": True, "error": None}
    assert rec["proof_jwk_x"] and len(rec["proof_jwk_x"]) == 43
    assert rec["token_sub"] == "alice"
    assert rec["query"] == "x=1"
    # urllib sends "Vx-proof"; the record keeps whatever spelling arrived
    assert any(k.lower() == "vx-proof" for k in rec["headers"]) and rec["headers"]["Authorization"] == f"Bearer {tok}"


def test_missing_proof_allowed(svc):
    tok = svc.issue_token()
    assert svc.api("GET", "/api/vx/workspaces", token=tok)[0] == 200
    assert svc.requests()[-1]["proof"] == {"present": False, "ok": False, "error": None}


@pytest.mark.parametrize("case", ["method", "htu", "old_iat", "future_iat", "bad_sig",
                                  "padded", "alg", "typ", "garbage"])
def test_proof_rejected(svc, case):
    key = new_device_key()
    tok = svc.issue_token()
    url = svc.url + "/api/vx/workspaces"
    if case == "method":
        proof = make_proof(key, "POST", url)
    elif case == "htu":
        proof = make_proof(key, "GET", svc.url + "/api/vx/ssh-keys")
    elif case == "old_iat":
        proof = make_proof(key, "GET", url, iat=int(time.time()) - 300)
    elif case == "future_iat":
        proof = make_proof(key, "GET", url, iat=int(time.time()) + 300)
    elif case == "bad_sig":
        proof = make_proof(new_device_key(), "GET", url)
        good = make_proof(key, "GET", url)
        proof = good.rsplit(".", 1)[0] + "." + proof.rsplit(".", 1)[1]
    elif case == "padded":
        proof = make_proof(key, "GET", url)
        h, c, s = proof.split(".")
        proof = f"{h}.{c}.{s}="
    elif case == "alg":
        proof = make_proof(key, "GET", url, header_overrides={"alg": "ES256"})
    elif case == "typ":
        proof = make_proof(key, "GET", url, header_overrides={"typ": "dpop+jwt"})
    else:
        proof = "not-a-proof"
    status, body = svc.api("GET", "/api/vx/workspaces", token=tok, proof=proof)
    assert status == 401
    assert body["success"] is False and body["code"] == "bad_proof"
    rec = svc.requests()[-1]
    assert rec["proof"]["present"] and not rec["proof"]["ok"] and rec["proof"]["error"]


def test_jti_replay_rejected(svc):
    key = new_device_key()
    tok = svc.issue_token()
    proof = make_proof(key, "GET", svc.url + "/api/vx/workspaces")
    assert svc.api("GET", "/api/vx/workspaces", token=tok, proof=proof)[0] == 200
    status, body = svc.api("GET", "/api/vx/workspaces", token=tok, proof=proof)
    assert status == 401 and body["code"] == "bad_proof"
    assert "replay" in svc.requests()[-1]["proof"]["error"]


def test_workspace_lifecycle(svc):
    tok = svc.issue_token()
    svc.seed_workspaces([
        {"name": "gpu-1", "label": "L", "phase": "Stopped", "start_delay": 0.5, "stop_delay": 0.5,
         "ssh_target": "127.0.0.1:22"},
        {"name": "bad", "phase": "Stopped", "fail_on_start": True},
        {"name": "a/b c", "phase": "Active"},
    ])
    status, body = svc.api("GET", "/api/vx/workspaces", token=tok)
    assert status == 200
    w = body["data"][0]
    assert w == {"name": "gpu-1", "label": "L", "phase": "Stopped",
                 "ssh_url": f"ws://{svc.host_port}/tunnel/ssh/gpu-1", "ssh_ready": False}
    assert svc.api("POST", "/api/vx/workspaces/gpu-1/start", token=tok)[0] == 200
    assert svc.workspace("gpu-1")["phase"] == "Starting"
    time.sleep(0.6)
    w = svc.workspace("gpu-1")
    assert w["phase"] == "Active" and w["ssh_ready"] is True
    svc.api("POST", "/api/vx/workspaces/gpu-1/stop", token=tok)
    assert svc.workspace("gpu-1")["phase"] == "Stopping"
    time.sleep(0.6)
    assert svc.workspace("gpu-1")["phase"] == "Stopped" and not svc.workspace("gpu-1")["ssh_ready"]
    svc.api("POST", "/api/vx/workspaces/bad/start", token=tok)
    time.sleep(0.05)
    assert svc.workspace("bad")["phase"] == "Failed"
    status, _ = svc.api("POST", "/api/vx/workspaces/a%2Fb%20c/stop", token=tok)
    assert status == 200
    rec = svc.requests(method="POST")[-1]
    assert rec["raw_path"] == "/api/vx/workspaces/a%2Fb%20c/stop"
    status, body = svc.api("POST", "/api/vx/workspaces/nope/start", token=tok)
    assert status == 404
    assert body == {"success": False, "message": "no such workspace", "code": "not_found"}


def test_escaped_name_with_proof(svc):
    key = new_device_key()
    tok = svc.issue_token()
    svc.seed_workspaces([{"name": "a/b", "phase": "Stopped"}])
    url = svc.url + "/api/vx/workspaces/a%2Fb/start"
    status, _ = svc.api("POST", "/api/vx/workspaces/a%2Fb/start", token=tok,
                        proof=make_proof(key, "POST", url))
    assert status == 200


def test_ssh_keys_and_authorized_keys(svc, tmp_path):
    tok = svc.issue_token(sub="alice")
    ak = tmp_path / "ssh" / "authorized_keys"
    svc.set_authorized_keys(str(ak))
    key = new_device_key()
    line = public_key_line(key, "vx@host")
    status, _ = svc.api("POST", "/api/vx/ssh-keys", token=tok, body={"name": "vx@host", "public_key": line})
    assert status in (200, 201)
    blob = base64.b64decode(line.split()[1])
    fp = "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
    status, body = svc.api("GET", "/api/vx/ssh-keys", token=tok)
    assert body["data"] == [{"fingerprint": fp, "name": "vx@host"}]
    assert ak.read_text() == line + "\n"
    # registering the same key again (another user, or again) leaves one line in the file
    tok2 = svc.issue_token(sub="bob")
    assert svc.api("POST", "/api/vx/ssh-keys", token=tok2, body={"name": "b", "public_key": line})[0] in (200, 201)
    assert svc.api("POST", "/api/vx/ssh-keys", token=tok, body={"name": "vx@host", "public_key": line})[0] in (200, 201)
    assert ak.read_text() == line + "\n"
    status, body = svc.api("POST", "/api/vx/ssh-keys", token=tok, body={"name": "x", "public_key": "ssh-ed25519 !!!"})
    assert status == 400 and body["success"] is False
    assert svc.keys()[0]["fingerprint"] == fp


def test_sessions_current_and_revoke(svc):
    a = svc.issue_token(sub="alice", label="laptop", full=True)
    b = svc.issue_token(sub="alice", label="desktop", exp_in=None, full=True)
    svc.issue_token(sub="bob")
    status, body = svc.api("GET", "/api/vx/sessions", token=a["token"])
    assert status == 200
    rows = {r["id"]: r for r in body["data"]}
    assert set(rows) == {a["session_id"], b["session_id"]}
    assert rows[a["session_id"]]["current"] is True and rows[b["session_id"]]["current"] is False
    assert rows[b["session_id"]]["expires_at"] is None and rows[b["session_id"]]["last_used_at"] is None
    assert rows[a["session_id"]]["last_used_at"].endswith("Z")
    assert svc.api("DELETE", f"/api/vx/sessions/{b['session_id']}", token=a["token"])[0] == 200
    assert svc.api("GET", "/api/vx/whoami", token=b["token"])[0] == 401
    status, body = svc.api("DELETE", "/api/vx/sessions/nope", token=a["token"])
    assert status == 404 and body["code"] == "not_found"
    assert svc.revoke(session_id=a["session_id"]) == 1
    assert svc.api("GET", "/api/vx/whoami", token=a["token"])[0] == 401


def test_device_flow(svc):
    svc.device_config(interval=2, expires_in=30, empty_complete_link=True)
    status, _, raw = svc.http("POST", "/api/auth/device/start")
    start = json.loads(raw)
    assert start["interval"] == 2 and start["expires_in"] == 30
    assert start["verification_uri_complete"] == "" and start["verification_uri"]
    key = new_device_key()
    token_url = svc.url + "/api/auth/device/token"

    def poll():
        body = {"device_code": start["device_code"], "key_proof": make_proof(key, "POST", token_url)}
        return json.loads(svc.http("POST", "/api/auth/device/token", body=body)[2])

    assert poll() == {"status": "pending"}
    assert svc.requests(path="/api/auth/device/token")[-1]["key_proof"]["ok"] is True
    svc.approve(sub="alice", email="alice@x", name="Alice")
    ans = poll()
    assert ans["status"] == "approved" and ans["access_token"]
    assert poll()["status"] == "consumed"
    status, body = svc.api("GET", "/api/vx/whoami", token=ans["access_token"])
    assert body["data"]["email"] == "alice@x"
    # a bad key proof is recorded and refused
    bad = json.loads(svc.http("POST", "/api/auth/device/token",
                              body={"device_code": start["device_code"], "key_proof": "x.y.z"})[2])
    assert "status" not in bad
    assert svc.requests()[-1]["key_proof"]["ok"] is False


def test_device_flow_deny_expire_auto(svc):
    def start():
        return json.loads(svc.http("POST", "/api/auth/device/start")[2])

    def poll(s):
        return json.loads(svc.http("POST", "/api/auth/device/token", body={"device_code": s["device_code"]})[2])

    s = start()
    svc.deny()
    assert poll(s)["status"] == "denied"
    s = start()
    svc.expire(user_code=s["user_code"])
    assert poll(s)["status"] == "expired"
    svc.device_config(expires_in=1)
    s = start()
    time.sleep(1.2)
    assert poll(s)["status"] == "expired"
    svc.device_config(expires_in=600, auto_approve=True)
    s = start()
    assert poll(s)["status"] == "pending"
    assert poll(s)["status"] == "approved"


def test_service_token(svc):
    status, _, raw = svc.http("POST", "/api/auth/service/token", body={"client_id": "a", "client_secret": "b"})
    assert status == 401 and json.loads(raw) == {"error": "invalid_client"}
    svc.set_service_credentials("ci", "s3cret")
    status, _, raw = svc.http("POST", "/api/auth/service/token", body={"client_id": "ci", "client_secret": "s3cret"})
    ans = json.loads(raw)
    assert status == 200 and ans["access_token"] and ans["expires_in"] == 3600
    assert svc.api("GET", "/api/vx/whoami", token=ans["access_token"])[0] == 200


def test_failure_injection(svc):
    tok = svc.issue_token()
    svc.fail("GET", "/api/vx/workspaces", 500, body={"success": False, "message": "boom", "code": "x"}, times=1)
    status, body = svc.api("GET", "/api/vx/workspaces", token=tok)
    assert status == 500 and body["message"] == "boom"
    assert svc.api("GET", "/api/vx/workspaces", token=tok)[0] == 200
    svc.fail("POST", "/api/auth/device/start", 502, raw="<html>bad gateway</html>", times=2)
    for _ in range(2):
        status, headers, raw = svc.http("POST", "/api/auth/device/start")
        assert status == 502 and raw == b"<html>bad gateway</html>"
    assert svc.http("POST", "/api/auth/device/start")[0] == 200
    svc.fail("GET", "/api/vx/whoami", 503, raw='{"x":1}', content_type="application/json; charset=utf-8")
    status, headers, raw = svc.http("GET", "/api/vx/whoami")
    assert status == 503 and raw == b'{"x":1}' and headers["Content-Type"].startswith("application/json")
    svc.fail("POST", "/api/auth/device/token", 200, body={"status": "weird"}, times=None)
    for _ in range(3):
        assert json.loads(svc.http("POST", "/api/auth/device/token", body={})[2]) == {"status": "weird"}


def test_manifest(svc):
    assert svc.http("GET", "/vx/manifest.json")[0] == 404
    svc.set_manifest({"version": "1.2.0", "data": {}})
    status, _, raw = svc.http("GET", "/vx/manifest.json")
    assert status == 200 and json.loads(raw)["version"] == "1.2.0"


# ---- tunnel -------------------------------------------------------------------------

class EchoServer:
    """A TCP server that echoes until EOF, then half-closes (like a well-behaved peer)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.got_eof = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.sendall(b"SSH-2.0-echo\r\n")
        while True:
            data = conn.recv(65536)
            if not data:
                self.got_eof.set()
                conn.shutdown(socket.SHUT_WR)
                conn.close()
                return
            conn.sendall(data)

    def close(self):
        self.sock.close()


def _ws(svc, name, token, key=None):
    import aiohttp

    async def run():
        headers = {}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        if key is not None:
            headers["VX-Proof"] = make_proof(key, "GET", f"ws://{svc.host_port}/tunnel/ssh/{name}")
        async with aiohttp.ClientSession() as s:
            try:
                async with s.ws_connect(f"{svc.url}/tunnel/ssh/{name}", headers=headers,
                                        max_msg_size=0, autoclose=False) as ws:
                    out = []
                    first = await ws.receive(timeout=5)
                    if first.type == aiohttp.WSMsgType.CLOSE:
                        return ("closed", first.data, first.extra)
                    out.append(first.data)
                    big = b"x" * (1 << 20)
                    await ws.send_bytes(big)
                    got = b""
                    while len(got) < len(big):
                        msg = await ws.receive(timeout=5)
                        got += msg.data
                    await ws.close()
                    return ("ok", out[0], got == big)
            except aiohttp.WSServerHandshakeError as exc:
                return ("handshake", exc.status, None)

    return asyncio.run(run())


def test_tunnel_relays_and_auth(svc):
    echo = EchoServer()
    try:
        tok = svc.issue_token()
        svc.seed_workspaces([{"name": "gpu-1", "phase": "Active", "ssh_target": f"127.0.0.1:{echo.port}"},
                             {"name": "dead", "phase": "Active", "ssh_target": "127.0.0.1:1"}])
        assert _ws(svc, "gpu-1", None) == ("handshake", 401, None)
        kind, first, same = _ws(svc, "gpu-1", tok, key=new_device_key())
        assert kind == "ok" and first == b"SSH-2.0-echo\r\n" and same
        assert echo.got_eof.wait(5)
        rec = svc.requests(path="/tunnel/ssh/gpu-1")[-1]
        assert rec["proof"]["ok"] is True
        assert _ws(svc, "dead", tok) == ("closed", 1011, "dial target")
        assert svc.api("GET", "/tunnel/ssh/gpu-1", token=tok)[0] == 426
        assert svc.api("GET", "/tunnel/ssh/nope", token=tok)[0] == 404
    finally:
        echo.close()


# ---- a real OpenSSH session through the tunnel -----------------------------------

PROXY_SCRIPT = r'''
import asyncio, os, sys, threading
import aiohttp

async def main(url, token):
    loop = asyncio.get_running_loop()
    async with aiohttp.ClientSession() as s:
        async with s.ws_connect(url, headers={"Authorization": "Bearer " + token},
                                max_msg_size=0, autoclose=False) as ws:
            def pump_in():
                while True:
                    data = os.read(0, 65536)
                    fut = asyncio.run_coroutine_threadsafe(
                        ws.send_bytes(data) if data else ws.close(), loop)
                    fut.result()
                    if not data:
                        return
            threading.Thread(target=pump_in, daemon=True).start()
            while True:
                msg = await ws.receive()
                if msg.type != aiohttp.WSMsgType.BINARY:
                    return
                os.write(1, msg.data)

asyncio.run(main(sys.argv[1], sys.argv[2]))
'''


def test_real_ssh_through_tunnel(svc, tmp_path):
    import os
    import shutil
    import subprocess
    import sys

    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.path.exists(sshd) or not shutil.which("ssh") or not shutil.which("ssh-keygen"):
        pytest.skip("OpenSSH server or client not installed")
    if os.geteuid() == 0:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "host_key")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vx@test", "-f", str(tmp_path / "id")], check=True)
    ak = tmp_path / "authorized_keys"
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    cfg = tmp_path / "sshd_config"
    cfg.write_text(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {tmp_path / 'host_key'}\n"
                   f"AuthorizedKeysFile {ak}\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                   f"PasswordAuthentication no\nPidFile {tmp_path / 'sshd.pid'}\n")
    daemon = subprocess.Popen([sshd, "-D", "-e", "-f", str(cfg)], stderr=subprocess.PIPE)
    try:
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        svc.set_authorized_keys(str(ak))
        tok = svc.issue_token()
        svc.seed_workspaces([{"name": "gpu-1", "phase": "Active", "ssh_target": f"127.0.0.1:{port}"}])
        pub = (tmp_path / "id.pub").read_text().strip()
        assert svc.api("POST", "/api/vx/ssh-keys", token=tok, body={"name": "vx@test", "public_key": pub})[0] in (200, 201)
        proxy = tmp_path / "proxy.py"
        proxy.write_text(PROXY_SCRIPT)
        ssh_url = svc.api("GET", "/api/vx/workspaces", token=tok)[1]["data"][0]["ssh_url"]
        out = subprocess.run(
            ["ssh", "-F", "/dev/null", "-i", str(tmp_path / "id"), "-o", "IdentitiesOnly=yes",
             "-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={tmp_path / 'kh'}",
             "-o", f"ProxyCommand={sys.executable} {proxy} {ssh_url} {tok}", "-o", "BatchMode=yes",
             f"{user}@gpu-1", "echo hello-through-tunnel; head -c 300000 /dev/zero"],
            capture_output=True, timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout == b"hello-through-tunnel\n" + bytes(300000)
        t = svc.tunnels()[-1]
        assert t["workspace"] == "gpu-1" and t["bytes_down"] > 300000
    finally:
        daemon.kill()
        daemon.wait()


def test_stub_and_raw_manifest(svc):
    svc.stub("GET", "/api/vx/hosts", [{"id": 1, "name": "h"}])
    status, body = svc.api("GET", "/api/vx/hosts")
    assert status == 200 and body == {"success": True, "data": [{"id": 1, "name": "h"}]}
    assert svc.api("GET", "/api/vx/hosts")[0] == 200  # stays until clear_failures()
    svc.clear_failures()
    assert svc.api("GET", "/api/vx/hosts")[0] == 401
    svc.set_manifest(raw="{not json")
    assert svc.http("GET", "/vx/manifest.json")[2] == b"{not json"
    svc.set_file("vx-windows-amd64.exe", b"\x00MZ")
    assert svc.http("GET", "/vx/vx-windows-amd64.exe")[2] == b"\x00MZ"


def test_demo_mode():
    with DevService.start(demo=True) as demo:
        s = json.loads(demo.http("POST", "/api/auth/device/start")[2])
        poll = {"device_code": s["device_code"]}
        assert json.loads(demo.http("POST", "/api/auth/device/token", body=poll)[2])["status"] == "pending"
        ans = json.loads(demo.http("POST", "/api/auth/device/token", body=poll)[2])
        assert ans["status"] == "approved"
        status, body = demo.api("GET", "/api/vx/workspaces", token=ans["access_token"])
        assert status == 200 and len(body["data"]) >= 2
    assert demo.proc.poll() is not None


def _ws_events(svc, name, token, ping=False):
    """Connects, collects what the service sends for a short while: list of (kind, data)."""
    import aiohttp

    async def run():
        events = []
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(f"{svc.url}/tunnel/ssh/{name}",
                                    headers={"Authorization": f"Bearer {token}"},
                                    max_msg_size=0, autoclose=False, autoping=False) as ws:
                if ping:
                    await ws.ping(b"hi")
                while True:
                    try:
                        msg = await ws.receive(timeout=1.5)
                    except asyncio.TimeoutError:
                        events.append(("timeout", None))
                        return events
                    if msg.type == aiohttp.WSMsgType.BINARY:
                        events.append(("binary", msg.data))
                    elif msg.type == aiohttp.WSMsgType.TEXT:
                        events.append(("text", msg.data))
                    elif msg.type == aiohttp.WSMsgType.PONG:
                        events.append(("pong", msg.data))
                    elif msg.type == aiohttp.WSMsgType.CLOSE:
                        events.append(("close", (msg.data, msg.extra)))
                        return events
                    else:
                        events.append((msg.type.name.lower(), None))
                        return events

    return asyncio.run(run())


def test_tunnel_misbehaviours(svc):
    echo = EchoServer()
    try:
        tok = svc.issue_token()
        target = f"127.0.0.1:{echo.port}"
        svc.seed_workspaces([
            {"name": "c", "phase": "Active", "ssh_target": target,
             "tunnel": {"action": "close", "after_bytes": 1, "code": 1011, "reason": "boom"}},
            {"name": "t", "phase": "Active", "ssh_target": target, "tunnel": {"action": "text"}},
            {"name": "d", "phase": "Active", "tunnel": {"action": "drop"}},
            {"name": "h", "phase": "Active", "tunnel": {"action": "hang", "no_pong": True}},
            {"name": "p", "phase": "Active", "ssh_target": target},
        ])
        assert _ws_events(svc, "c", tok) == [("binary", b"SSH-2.0-echo\r\n"), ("close", (1011, "boom"))]
        ev = _ws_events(svc, "t", tok)
        assert ev[0] == ("text", "unexpected text") and ev[1] == ("binary", b"SSH-2.0-echo\r\n")
        assert _ws_events(svc, "d", tok)[0][0] in ("closed", "error", "close")
        assert _ws_events(svc, "h", tok, ping=True) == [("timeout", None)]
        assert ("pong", b"hi") in _ws_events(svc, "p", tok, ping=True)
    finally:
        echo.close()


def test_wait_requests(svc):
    def later():
        time.sleep(0.3)
        svc.http("POST", "/api/auth/device/start")

    threading.Thread(target=later).start()
    assert len(svc.wait_requests(path="/api/auth/device/start", timeout=5)) == 1
