"""Authorized-keys lines: parsing and OpenSSH SHA-256 fingerprints."""

from __future__ import annotations

import base64
import binascii
import hashlib
import struct

KEY_TYPES = {
    "ssh-ed25519", "ssh-rsa", "ssh-dss",
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
}


class KeyError_(ValueError):
    pass


def _read_string(blob: bytes, off: int) -> tuple[bytes, int]:
    if off + 4 > len(blob):
        raise KeyError_("truncated key blob")
    (n,) = struct.unpack(">I", blob[off:off + 4])
    off += 4
    if off + n > len(blob):
        raise KeyError_("truncated key blob")
    return blob[off:off + n], off + n


def parse_authorized_key(line: str) -> dict:
    """Parses 'type base64 [comment]'. Returns {type, blob, comment, fingerprint, line}."""
    if not isinstance(line, str):
        raise KeyError_("public_key must be a string")
    text = line.strip()
    if not text or "\n" in text or "\r" in text:
        raise KeyError_("public_key must be one non-empty line")
    fields = text.split(None, 2)
    if len(fields) < 2:
        raise KeyError_("public_key needs a key type and base64 data")
    ktype, b64 = fields[0], fields[1]
    comment = fields[2] if len(fields) > 2 else ""
    if ktype not in KEY_TYPES:
        raise KeyError_(f"unsupported key type {ktype!r}")
    try:
        blob = base64.b64decode(b64, validate=True)
    except (binascii.Error, ValueError):
        raise KeyError_("key data is not base64") from None
    inner_type, off = _read_string(blob, 0)
    if inner_type.decode("latin-1") != ktype:
        raise KeyError_("key type does not match key data")
    if ktype == "ssh-ed25519":
        pub, off = _read_string(blob, off)
        if len(pub) != 32 or off != len(blob):
            raise KeyError_("bad ed25519 key data")
    return {
        "type": ktype,
        "blob": blob,
        "comment": comment,
        "fingerprint": fingerprint(blob),
        "line": text,
    }


def fingerprint(blob: bytes) -> str:
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
