"""Bearer tokens (HS256 JWTs) and request proofs (Ed25519 compact JWS)."""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
import secrets
import time
from typing import Any

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

# How far a proof's "iat" may lie from the service's clock, either way.
PROOF_IAT_SKEW_S = 120


def b64u_encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64u_decode(text: str) -> bytes:
    """Strict unpadded base64url: '=' and characters outside the alphabet fail."""
    if not isinstance(text, str) or "=" in text:
        raise ValueError("padding or non-text in base64url")
    allowed = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    if any(c not in allowed for c in text):
        raise ValueError("character outside the base64url alphabet")
    if len(text) % 4 == 1:
        raise ValueError("impossible base64url length")
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (binascii.Error, ValueError) as exc:
        raise ValueError(str(exc)) from None


def compact_json(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


class TokenSigner:
    """Issues and checks HS256 JWTs with a secret that lives as long as the process."""

    def __init__(self) -> None:
        self.secret = secrets.token_bytes(32)

    def issue(self, claims: dict) -> str:
        header = b64u_encode(compact_json({"alg": "HS256", "typ": "JWT"}))
        payload = b64u_encode(compact_json(claims))
        signing_input = f"{header}.{payload}".encode()
        sig = hmac.new(self.secret, signing_input, hashlib.sha256).digest()
        return f"{header}.{payload}.{b64u_encode(sig)}"

    def verify(self, token: str) -> dict | None:
        """Returns the claims when the signature is ours, else None (expiry not checked)."""
        parts = token.split(".")
        if len(parts) != 3:
            return None
        try:
            sig = b64u_decode(parts[2])
            want = hmac.new(self.secret, f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).digest()
            if not hmac.compare_digest(sig, want):
                return None
            claims = json.loads(b64u_decode(parts[1]))
        except (ValueError, json.JSONDecodeError):
            return None
        return claims if isinstance(claims, dict) else None


class ProofError(Exception):
    """A request proof that does not hold; the message is the recorded reason."""


def verify_proof(proof: str, method: str, htu_candidates: list[str], seen_jti: set[str],
                 now: float | None = None) -> dict:
    """Checks one "VX-Proof" value. Returns {"jwk_x", "jti", "iat", "htu"} or raises ProofError.

    htu_candidates: the accepted "htu" values (host[:port] + decoded path, and the
    raw-path form). The jti is remembered only when every other check passed.
    """
    now = time.time() if now is None else now
    if not isinstance(proof, str) or not proof:
        raise ProofError("empty proof")
    parts = proof.split(".")
    if len(parts) != 3:
        raise ProofError("not a compact JWS (want 3 parts)")
    try:
        header_raw = b64u_decode(parts[0])
        claims_raw = b64u_decode(parts[1])
        sig = b64u_decode(parts[2])
    except ValueError as exc:
        raise ProofError(f"bad base64url: {exc}") from None
    try:
        header = json.loads(header_raw)
        claims = json.loads(claims_raw)
    except (json.JSONDecodeError, UnicodeDecodeError):
        raise ProofError("header or claims not JSON") from None
    if not isinstance(header, dict) or not isinstance(claims, dict):
        raise ProofError("header or claims not an object")
    if header.get("alg") != "EdDSA":
        raise ProofError(f"bad alg {header.get('alg')!r}")
    if header.get("typ") != "vx-proof+jwt":
        raise ProofError(f"bad typ {header.get('typ')!r}")
    jwk = header.get("jwk")
    if not isinstance(jwk, dict) or jwk.get("kty") != "OKP" or jwk.get("crv") != "Ed25519":
        raise ProofError("bad jwk (want kty OKP, crv Ed25519)")
    x = jwk.get("x")
    try:
        key_bytes = b64u_decode(x)
    except ValueError as exc:
        raise ProofError(f"bad jwk x: {exc}") from None
    if len(key_bytes) != 32:
        raise ProofError(f"jwk x is {len(key_bytes)} bytes, want 32")
    if len(sig) != 64:
        raise ProofError(f"signature is {len(sig)} bytes, want 64")
    try:
        Ed25519PublicKey.from_public_bytes(key_bytes).verify(sig, f"{parts[0]}.{parts[1]}".encode())
    except InvalidSignature:
        raise ProofError("signature does not verify") from None
    if claims.get("htm") != method.upper():
        raise ProofError(f"htm {claims.get('htm')!r} does not match method {method.upper()!r}")
    if claims.get("htu") not in htu_candidates:
        raise ProofError(f"htu {claims.get('htu')!r} does not match {htu_candidates[0]!r}")
    iat = claims.get("iat")
    if isinstance(iat, bool) or not isinstance(iat, int):
        raise ProofError("iat is not an integer")
    if abs(now - iat) > PROOF_IAT_SKEW_S:
        raise ProofError(f"iat {iat} is more than {PROOF_IAT_SKEW_S}s from now")
    jti = claims.get("jti")
    if not isinstance(jti, str) or not jti:
        raise ProofError("jti missing")
    if jti in seen_jti:
        raise ProofError("jti replayed")
    seen_jti.add(jti)
    return {"jwk_x": x, "jti": jti, "iat": iat, "htu": claims.get("htu")}
