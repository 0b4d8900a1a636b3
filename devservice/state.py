"""The service's in-memory state: users, sessions (one per issued token), workspaces,
device sign-ins, SSH keys, injected failures and the request log."""

from __future__ import annotations

import datetime as dt
import secrets
import time
from typing import Any
from urllib.parse import quote

from .crypto import TokenSigner

DEFAULT_USER = {
    "sub": "dev-user",
    "user_id": 1,
    "email": "dev@orvanta.test",
    "name": "Dev User",
    "org": "Orvanta Dev",
}

# Life of a token handed out by the device flow when a test configures nothing else.
DEVICE_TOKEN_LIFETIME_S = 30 * 24 * 3600
SERVICE_TOKEN_LIFETIME_S = 3600
USER_CODE_LETTERS = "BCDFGHJKLMNPQRSTVWXZ"


def rfc3339(ts: float | None) -> str | None:
    if ts is None:
        return None
    return dt.datetime.fromtimestamp(int(ts), dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_time(value: Any) -> float | None:
    """Accepts epoch seconds or RFC 3339 text (tests may set session times)."""
    if value is None:
        return None
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    text = str(value).replace("Z", "+00:00")
    return dt.datetime.fromisoformat(text).timestamp()


class Workspace:
    def __init__(self, spec: dict):
        self.name: str = spec["name"]
        self.label: str = spec.get("label", "")
        self.phase: str = spec.get("phase", "Stopped")
        self.start_delay: float = float(spec.get("start_delay", 0) or 0)
        self.stop_delay: float = float(spec.get("stop_delay", 0) or 0)
        self.fail_on_start: bool = bool(spec.get("fail_on_start", False))
        self.ssh_target: str | None = spec.get("ssh_target")
        # Optional overrides: a fixed "ssh_url" (may be ""), a fixed "ssh_ready".
        self.ssh_url_override: str | None = spec.get("ssh_url")
        self.ssh_ready_override: bool | None = spec.get("ssh_ready")
        # Misbehaviour of this workspace's tunnel, for tests (see tunnel.py).
        self.tunnel: dict | None = spec.get("tunnel")
        self.pending: tuple[str, float] | None = None
        self.actions: list[dict] = []

    def refresh(self, now: float | None = None) -> None:
        now = time.time() if now is None else now
        if self.pending and now >= self.pending[1]:
            self.phase = self.pending[0]
            self.pending = None

    def start(self) -> None:
        self.refresh()
        self.actions.append({"action": "start", "at": time.time(), "phase_before": self.phase})
        if self.phase in ("Active", "Starting"):
            return
        self.ssh_ready_override = None
        self.phase = "Starting"
        self.pending = ("Failed" if self.fail_on_start else "Active", time.time() + self.start_delay)

    def stop(self) -> None:
        self.refresh()
        self.actions.append({"action": "stop", "at": time.time(), "phase_before": self.phase})
        if self.phase in ("Stopped", "Stopping"):
            return
        self.ssh_ready_override = None
        self.phase = "Stopping"
        self.pending = ("Stopped", time.time() + self.stop_delay)

    def ssh_ready(self) -> bool:
        if self.ssh_ready_override is not None:
            return bool(self.ssh_ready_override)
        return self.phase == "Active" and bool(self.ssh_target)

    def view(self, base_url: str, scheme: str) -> dict:
        self.refresh()
        if self.ssh_url_override is not None:
            ssh_url = self.ssh_url_override
        else:
            host = base_url.split("://", 1)[1]
            ssh_url = f"{scheme}://{host}/tunnel/ssh/{quote(self.name, safe='')}"
        return {
            "name": self.name,
            "label": self.label,
            "phase": self.phase,
            "ssh_url": ssh_url,
            "ssh_ready": self.ssh_ready(),
        }

    def control_view(self, base_url: str, scheme: str) -> dict:
        v = self.view(base_url, scheme)
        v.update({
            "start_delay": self.start_delay,
            "stop_delay": self.stop_delay,
            "fail_on_start": self.fail_on_start,
            "ssh_target": self.ssh_target,
            "tunnel": self.tunnel,
            "pending": list(self.pending) if self.pending else None,
            "actions": self.actions,
        })
        return v


class State:
    def __init__(self) -> None:
        self.signer = TokenSigner()
        self.base_url = "http://127.0.0.1:0"
        self.reset()

    def reset(self) -> None:
        self.users: dict[str, dict] = {}
        self.next_user_id = 1
        self.sessions: list[dict] = []          # one per issued token, in issue order
        self.by_token: dict[str, dict] = {}
        self.seen_jti: set[str] = set()
        self.workspaces: dict[str, Workspace] = {}
        self.device_cfg = {
            "interval": 1,
            "expires_in": 600,
            "complete_link": True,
            "auto_approve": False,
            "reject_bad_key_proof": True,
            "token_exp_in": DEVICE_TOKEN_LIFETIME_S,
            "label": "vx device",
            "user": dict(DEFAULT_USER),
        }
        self.device_attempts: list[dict] = []
        self.service_creds: dict[str, dict] = {}
        self.failures: list[dict] = []
        self.requests: list[dict] = []
        self.next_request_id = 1
        self.authorized_keys_path: str | None = None
        self.manifest: Any = None
        self.files: dict[str, dict] = {}
        self.keys: list[dict] = []
        self.options = {"ssh_url_scheme": "ws"}
        self.tunnels: list[dict] = []

    # ---- users and tokens -------------------------------------------------

    def upsert_user(self, sub: Any, profile: dict) -> dict:
        key = str(sub)
        user = self.users.get(key)
        if user is None:
            uid = profile.get("user_id")
            if uid is None:
                uid = self.next_user_id
            user = {"sub": sub, "user_id": int(uid), "email": "", "name": "", "org": ""}
            self.users[key] = user
            self.next_user_id = max(self.next_user_id, int(uid)) + 1
        for field in ("email", "name", "org"):
            if profile.get(field) is not None:
                user[field] = profile[field]
        if profile.get("user_id") is not None:
            user["user_id"] = int(profile["user_id"])
        return user

    def issue_token(self, sub: Any = None, typ: str = "user", exp_in: float | None = 3600,
                    label: str = "vx device", session_id: str | None = None,
                    signed_in_at: Any = None, last_used_at: Any = None,
                    extra_claims: dict | None = None, **profile: Any) -> dict:
        if sub is None:
            sub = DEFAULT_USER["sub"]
            for k in ("email", "name", "org", "user_id"):
                profile.setdefault(k, DEFAULT_USER[k])
        self.upsert_user(sub, profile)
        now = int(time.time())
        claims: dict[str, Any] = {"sub": sub, "typ": typ, "iat": now,
                                  "jti": secrets.token_urlsafe(12)}
        if exp_in is not None:
            claims["exp"] = int(now + exp_in)
        if extra_claims:
            claims.update(extra_claims)
        token = self.signer.issue(claims)
        sess = {
            "id": session_id or secrets.token_hex(12),
            "token": token,
            "sub": sub,
            "typ": typ,
            "label": label,
            "signed_in_at": parse_time(signed_in_at) if signed_in_at is not None else float(now),
            "last_used_at": parse_time(last_used_at),
            "expires_at": float(claims["exp"]) if "exp" in claims else None,
            "revoked": False,
            "key_x": None,
        }
        self.sessions.append(sess)
        self.by_token[token] = sess
        return sess

    def authenticate(self, auth_header: str | None) -> tuple[dict | None, str]:
        """Returns (session, reason). session is None unless the token is usable."""
        if not auth_header:
            return None, "no token"
        if not auth_header.startswith("Bearer "):
            return None, "not a bearer token"
        token = auth_header[len("Bearer "):].strip()
        if self.signer.verify(token) is None:
            return None, "token not issued here"
        sess = self.by_token.get(token)
        if sess is None:
            return None, "token unknown"
        if sess["revoked"]:
            return None, "token revoked"
        if sess["expires_at"] is not None and time.time() > sess["expires_at"]:
            return None, "token expired"
        return sess, ""

    def session_view(self, sess: dict, current: dict | None) -> dict:
        return {
            "id": sess["id"],
            "label": sess["label"],
            "signed_in_at": rfc3339(sess["signed_in_at"]),
            "last_used_at": rfc3339(sess["last_used_at"]),
            "expires_at": rfc3339(sess["expires_at"]),
            "current": current is not None and sess is current,
        }

    def control_session_view(self, sess: dict) -> dict:
        v = self.session_view(sess, None)
        del v["current"]
        v.update({"sub": sess["sub"], "typ": sess["typ"], "revoked": sess["revoked"],
                  "token": sess["token"], "key_x": sess["key_x"]})
        return v

    # ---- workspaces -------------------------------------------------------

    def workspace_views(self) -> list[dict]:
        scheme = self.options.get("ssh_url_scheme", "ws")
        return [w.view(self.base_url, scheme) for w in self.workspaces.values()]

    # ---- device sign-in ---------------------------------------------------

    def new_device_attempt(self) -> dict:
        cfg = self.device_cfg
        code = "".join(secrets.choice(USER_CODE_LETTERS) for _ in range(8))
        user_code = f"{code[:4]}-{code[4:]}"
        attempt = {
            "device_code": secrets.token_urlsafe(24),
            "user_code": user_code,
            "created": time.time(),
            "interval": cfg["interval"],
            "expires_in": cfg["expires_in"],
            "status": "pending",
            "polls": 0,
            "user": dict(cfg["user"]),
            "label": cfg["label"],
            "session_id": None,
            "key_x": None,
            "key_proofs": [],
        }
        self.device_attempts.append(attempt)
        return attempt

    def device_status(self, attempt: dict) -> str:
        # An attempt announced with no life (0 or less) lives as long as the client's
        # fallback deadline of 600 s.
        life = attempt["expires_in"] if attempt["expires_in"] and attempt["expires_in"] > 0 else 600
        if attempt["status"] in ("pending", "approved") and time.time() > attempt["created"] + life:
            attempt["status"] = "expired"
        return attempt["status"]

    def find_attempt(self, user_code: str | None, want_pending: bool = True) -> dict | None:
        for attempt in reversed(self.device_attempts):
            if user_code is not None and attempt["user_code"] != user_code:
                continue
            if want_pending and user_code is None and self.device_status(attempt) != "pending":
                continue
            return attempt
        return None

    # ---- request log and injected failures --------------------------------

    def match_failure(self, method: str, path: str, raw_path: str) -> dict | None:
        for rule in self.failures:
            if rule["method"] not in ("*", method.upper()):
                continue
            rp = rule["path"]
            if rp.endswith("*"):
                if not (path.startswith(rp[:-1]) or raw_path.startswith(rp[:-1])):
                    continue
            elif rp not in (path, raw_path):
                continue
            if rule["times"] is not None:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            rule["hits"] += 1
            return rule
        return None
