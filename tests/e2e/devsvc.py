"""Client for the local development service (devservice/), used by the end-to-end tests.

    svc = DevService.start()          # subprocess on a free loopback port
    token = svc.issue_token(sub="alice", email="alice@example.com")
    svc.seed_workspaces([{"name": "gpu-1", "phase": "Stopped", "start_delay": 1}])
    ...
    svc.stop()

Only the standard library is used (urllib), so tests need nothing beyond pytest.
"""

from __future__ import annotations

import atexit
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any

REPO_ROOT = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
READY_TIMEOUT_S = 20

_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class DevServiceError(RuntimeError):
    pass


class DevService:
    def __init__(self, url: str, proc: subprocess.Popen | None = None):
        self.url = url.rstrip("/")
        self.proc = proc
        self.stderr_lines: list[str] = []

    # ---- process ---------------------------------------------------------------

    @classmethod
    def start(cls, demo: bool = False, env: dict | None = None, port: int = 0,
              args: list[str] | None = None) -> "DevService":
        """Starts `python3 -m devservice` from the repository root and waits for READY.
        env: extra environment variables; args: extra command-line arguments
        (for example ["--ssh-target", "127.0.0.1:2222"])."""
        cmd = [PYTHON, "-m", "devservice", "--host", "127.0.0.1", "--port", str(port)]
        if demo:
            cmd.append("--demo")
        cmd += list(args or [])
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        proc = subprocess.Popen(cmd, cwd=str(REPO_ROOT), env=full_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                encoding="utf-8", errors="replace")
        svc = cls("http://unknown", proc)
        threading.Thread(target=svc._drain_stderr, daemon=True).start()
        line_box: list[str] = []
        reader = threading.Thread(target=lambda: line_box.append(proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(READY_TIMEOUT_S)
        line = line_box[0].strip() if line_box else ""
        if not line.startswith("READY "):
            proc.kill()
            proc.wait()
            raise DevServiceError(f"devservice did not become ready (got {line!r}); "
                                  f"stderr: {''.join(svc.stderr_lines)[-2000:]}")
        svc.url = line.split(" ", 1)[1].rstrip("/")
        atexit.register(svc.stop)  # never leave a service behind a crashed test run
        return svc

    def _drain_stderr(self) -> None:
        for line in self.proc.stderr:
            self.stderr_lines.append(line)

    def stop(self) -> None:
        """Ends the service process (by its process id) and waits for it."""
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        except ProcessLookupError:
            pass

    def __enter__(self) -> "DevService":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def client_env(self, config_dir: Any = None, token: str | None = None,
                   update_check: bool = False, **extra: str) -> dict:
        """Environment for running `vx` against this service: VX_API_URL, optionally
        VX_CONFIG_DIR and VX_SERVICE_TOKEN, no proxies, and VX_NO_UPDATE_CHECK=1
        unless update_check is true."""
        env = dict(os.environ)
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(k, None)
        env["VX_API_URL"] = self.url
        if update_check:
            env.pop("VX_NO_UPDATE_CHECK", None)
        else:
            env["VX_NO_UPDATE_CHECK"] = "1"
        if config_dir is not None:
            env["VX_CONFIG_DIR"] = str(config_dir)
        if token is not None:
            env["VX_SERVICE_TOKEN"] = token
        env.update(extra)
        return env

    @property
    def port(self) -> int:
        return urllib.parse.urlsplit(self.url).port

    @property
    def host_port(self) -> str:
        """"127.0.0.1:PORT", the form a request proof's "htu" starts with."""
        return urllib.parse.urlsplit(self.url).netloc

    # ---- plain HTTP -----------------------------------------------------------

    def http(self, method: str, path: str, body: Any = None, headers: dict | None = None,
             raw: bytes | None = None) -> tuple[int, dict, bytes]:
        """Any request to the service; returns (status, headers, body bytes). Never raises on 4xx/5xx."""
        data = raw
        hdrs = dict(headers or {})
        if body is not None:
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=hdrs)
        try:
            with _NO_PROXY.open(req, timeout=30) as resp:
                return resp.status, dict(resp.headers), resp.read()
        except urllib.error.HTTPError as err:
            return err.code, dict(err.headers), err.read()

    def api(self, method: str, path: str, token: str | None = None, body: Any = None,
            proof: str | None = None) -> tuple[int, Any]:
        """A request with optional bearer token and VX-Proof; returns (status, decoded JSON or text)."""
        hdrs = {}
        if token:
            hdrs["Authorization"] = f"Bearer {token}"
        if proof:
            hdrs["VX-Proof"] = proof
        status, _, data = self.http(method, path, body=body, headers=hdrs)
        try:
            return status, json.loads(data) if data else None
        except json.JSONDecodeError:
            return status, data.decode("utf-8", "replace")

    def _control(self, method: str, path: str, body: Any = None, ok=(200,)) -> Any:
        status, _, data = self.http(method, "/_control/" + path, body=body)
        decoded = json.loads(data) if data else None
        if status not in ok:
            raise DevServiceError(f"control {method} {path}: HTTP {status}: {decoded}")
        return decoded

    # ---- control API ------------------------------------------------------------

    def reset(self) -> None:
        self._control("POST", "reset")

    def issue_token(self, sub: Any = None, email: str | None = None, name: str | None = None,
                    org: str | None = None, user_id: int | None = None,
                    exp_in: float | None = 3600, typ: str = "user", label: str = "vx device",
                    session_id: str | None = None, signed_in_at: Any = None,
                    last_used_at: Any = None, extra_claims: dict | None = None,
                    full: bool = False) -> Any:
        """Issues a bearer token (one new session). exp_in=None: no "exp" claim.
        Returns the token text, or with full=True {"token","session_id","sub","expires_at"}."""
        body: dict[str, Any] = {"exp_in": exp_in, "typ": typ, "label": label}
        for k, v in (("sub", sub), ("email", email), ("name", name), ("org", org),
                     ("user_id", user_id), ("session_id", session_id),
                     ("signed_in_at", signed_in_at), ("last_used_at", last_used_at),
                     ("extra_claims", extra_claims)):
            if v is not None:
                body[k] = v
        out = self._control("POST", "tokens", body)
        return out if full else out["token"]

    def seed_workspaces(self, workspaces: list[dict], replace: bool = True) -> list[dict]:
        """Each: {"name", "label"?, "phase"? ("Stopped"), "start_delay"?, "stop_delay"?,
        "fail_on_start"?, "ssh_target"? ("host:port"), "ssh_url"? (fixed), "ssh_ready"? (fixed),
        "tunnel"? ({"action": "close"|"text"|"drop"|"hang", "after_bytes", "code", "reason",
        "text", "no_pong"}: a misbehaving tunnel; see devservice/README.md)}."""
        return self._control("POST", "workspaces", {"workspaces": workspaces, "replace": replace})

    def update_workspace(self, name: str, **fields: Any) -> dict:
        """Changes one seeded workspace in place (phase, ssh_target, delays, ssh_url, ssh_ready...)."""
        return self._control("POST", "workspace", dict(fields, name=name))

    def workspaces(self) -> list[dict]:
        """Workspaces with their current phase plus seed options and recorded start/stop actions."""
        return self._control("GET", "workspaces")

    def workspace(self, name: str) -> dict | None:
        return next((w for w in self.workspaces() if w["name"] == name), None)

    def device_config(self, interval: int | None = None, expires_in: int | None = None,
                      empty_complete: bool | None = None, auto_approve: bool | None = None,
                      reject_bad_key_proof: bool | None = None, token_exp_in: float | None = None,
                      label: str | None = None, user: dict | None = None,
                      empty_complete_link: bool | None = None,
                      complete_link: bool | None = None) -> dict:
        """Device sign-in settings (defaults: interval 1, expires_in 600, a filled-in
        verification_uri_complete, no auto approval). empty_complete (or
        empty_complete_link=True, complete_link=False) makes verification_uri_complete ""."""
        if empty_complete is None and empty_complete_link is not None:
            empty_complete = empty_complete_link
        if empty_complete is None and complete_link is not None:
            empty_complete = not complete_link
        body = {k: v for k, v in (("interval", interval), ("expires_in", expires_in),
                                  ("empty_complete", empty_complete), ("auto_approve", auto_approve),
                                  ("reject_bad_key_proof", reject_bad_key_proof),
                                  ("token_exp_in", token_exp_in), ("label", label),
                                  ("user", user)) if v is not None}
        return self._control("POST", "device/config", body)

    def device_attempts(self) -> list[dict]:
        return self._control("GET", "device")

    def _decide(self, action: str, user_code: str | None, wait: float, extra: dict) -> dict:
        body = dict(extra, wait=wait)
        if user_code is not None:
            body["user_code"] = user_code
        return self._control("POST", f"device/{action}", body)

    def approve(self, user_code: str | None = None, wait: float = 10, sub: Any = None,
                email: str | None = None, name: str | None = None, org: str | None = None,
                user_id: int | None = None, label: str | None = None) -> dict:
        """Approves the latest pending sign-in (or the one with user_code), waiting up to
        `wait` seconds for one to appear. The token goes to the given user (default dev-user)."""
        extra = {k: v for k, v in (("sub", sub), ("email", email), ("name", name), ("org", org),
                                   ("user_id", user_id), ("label", label)) if v is not None}
        return self._decide("approve", user_code, wait, extra)

    def deny(self, user_code: str | None = None, wait: float = 10) -> dict:
        return self._decide("deny", user_code, wait, {})

    def expire(self, user_code: str | None = None, wait: float = 10) -> dict:
        return self._decide("expire", user_code, wait, {})

    def set_service_credentials(self, client_id: str, client_secret: str, sub: Any = None,
                                expires_in: int = 3600, **profile: Any) -> None:
        body = dict(profile, client_id=client_id, client_secret=client_secret, expires_in=expires_in)
        if sub is not None:
            body["sub"] = sub
        self._control("POST", "service-credentials", body)

    def fail(self, method: str, path: str, status: int, body: Any = None, raw: str | None = None,
             times: int | None = 1, content_type: str | None = None, delay: float = 0) -> dict:
        """Answers the next `times` matching requests (None: all) with status and body
        (a JSON value) or raw text, instead of the real handler. method "*" matches any;
        a path ending in "*" matches by prefix. delay: seconds to wait before answering."""
        return self._control("POST", "fail", {"method": method, "path": path, "status": status,
                                              "body": body, "raw": raw, "times": times,
                                              "content_type": content_type, "delay": delay})

    def stub(self, method: str, path: str, data: Any, status: int = 200,
             times: int | None = None) -> dict:
        """Answers matching requests with the success envelope around `data` (no auth check):
        a quick stand-in for endpoints the service does not model (hosts, clusters, ...)."""
        return self.fail(method, path, status, body={"success": True, "data": data}, times=times)

    def clear_failures(self) -> None:
        self._control("DELETE", "fail")

    def requests(self, path: str | None = None, method: str | None = None) -> list[dict]:
        """Recorded requests (control calls excluded), oldest first. Each: id, time, method,
        path, raw_path, query, headers (original names), body, json, proof {present, ok, error},
        proof_jwk_x, key_proof {present, ok, error} (device token polls, else None),
        key_proof_jwk_x, token_sub, session_id, auth_error, status, injected."""
        q = {k: v for k, v in (("path", path), ("method", method)) if v is not None}
        return self._control("GET", "requests" + ("?" + urllib.parse.urlencode(q) if q else ""))

    def wait_requests(self, path: str | None = None, method: str | None = None, count: int = 1,
                      timeout: float = 10) -> list[dict]:
        """Waits until at least `count` matching requests were recorded; returns them
        (raises DevServiceError on time-out)."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.requests(path=path, method=method)
            if len(found) >= count:
                return found
            if time.monotonic() >= deadline:
                raise DevServiceError(f"{count} request(s) {method or ''} {path or ''} not seen "
                                      f"within {timeout}s (got {len(found)})")
            time.sleep(0.05)

    def clear_requests(self) -> None:
        self._control("DELETE", "requests")

    def set_authorized_keys(self, path: str | None) -> None:
        self._control("POST", "authorized-keys", {"path": str(path) if path is not None else None})

    def set_manifest(self, doc: Any = None, raw: str | None = None, delay: float = 0) -> None:
        """Serves `doc` as JSON at GET /vx/manifest.json, or `raw` text byte for byte;
        with a delay, the second half of the body follows that many seconds later."""
        body = {"doc": doc} if raw is None else {"raw": raw}
        self._control("POST", "manifest", {**body, "delay": delay})

    def set_file(self, name: str, data: bytes, content_type: str = "application/octet-stream",
                 **options: Any) -> None:
        """Serves `data` at GET /vx/<name> (for example the build download). Options:
        status=404 (another status), truncate=N (N bytes of it, the full length
        announced, then the connection dropped), delay=S (S seconds after each 64 KiB)."""
        import base64
        self._control("POST", "files", {"name": name, "content_type": content_type,
                                        "data_b64": base64.b64encode(data).decode(), **options})

    def set_options(self, **options: Any) -> dict:
        """ssh_url_scheme="http" makes every ssh_url an http:// URL (default "ws")."""
        return self._control("POST", "options", options)

    def sessions(self) -> list[dict]:
        """Every session ever issued: id, label, times, sub, typ, revoked, token, key_x."""
        return self._control("GET", "sessions")

    def revoke(self, session_id: str | None = None, token: str | None = None,
               sub: Any = None) -> int:
        """Revokes the matching sessions (as if signed out elsewhere); returns how many."""
        body = {k: v for k, v in (("session_id", session_id), ("token", token), ("sub", sub))
                if v is not None}
        return self._control("POST", "revoke", body)["revoked"]

    def keys(self) -> list[dict]:
        """Registered SSH keys: sub, fingerprint, name, public_key, created_at."""
        return self._control("GET", "keys")

    def tunnels(self) -> list[dict]:
        """Tunnels opened: workspace, target, bytes_up, bytes_down, close_code, ended_by, times."""
        return self._control("GET", "tunnels")


# ---- request proofs made in Python (for tests that talk to the service directly) ----

def _b64u(data: bytes) -> str:
    import base64
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def new_device_key():
    """A fresh Ed25519 private key (cryptography's Ed25519PrivateKey)."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    return Ed25519PrivateKey.generate()


def make_proof(key, method: str, url: str, iat: int | None = None, jti: str | None = None,
               htu: str | None = None, header_overrides: dict | None = None) -> str:
    """A "VX-Proof" value as the client makes it: htu is host[:port] + path of `url`."""
    import secrets
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    parts = urllib.parse.urlsplit(url)
    pub = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    header = {"alg": "EdDSA", "jwk": {"crv": "Ed25519", "kty": "OKP", "x": _b64u(pub)},
              "typ": "vx-proof+jwt"}
    if header_overrides:
        header.update(header_overrides)
    claims = {"htm": method.upper(),
              "htu": htu if htu is not None else parts.netloc + (urllib.parse.unquote(parts.path) or "/"),
              "iat": int(time.time()) if iat is None else iat,
              "jti": jti or _b64u(secrets.token_bytes(16))}
    signing_input = (_b64u(json.dumps(header, separators=(",", ":")).encode()) + "." +
                     _b64u(json.dumps(claims, separators=(",", ":")).encode()))
    return signing_input + "." + _b64u(key.sign(signing_input.encode()))


def public_key_line(key, comment: str = "vx@test") -> str:
    """The authorized-keys line of an Ed25519 key."""
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    return key.public_key().public_bytes(Encoding.OpenSSH, PublicFormat.OpenSSH).decode() + " " + comment
