"""The device key in OpenSSH's own formats, and the request proof it signs:
keys made by vx work with OpenSSH, keys made by OpenSSH work with vx, and keys
vx cannot sign with leave requests without a proof instead of failing them."""
import base64
import os
import socket
import stat
import subprocess

import pytest


def keygen(path, *opts, passphrase=""):
    subprocess.run(["ssh-keygen", "-q", *opts, "-N", passphrase, "-C", "keygen@test", "-f", str(path)],
                   check=True, capture_output=True)


def key_part(line: str) -> str:
    """"type base64" of an authorized-keys line, without the comment."""
    return " ".join(line.split()[:2])


def jwk_x_of(line: str) -> str:
    blob = base64.b64decode(line.split()[1])
    return base64.urlsafe_b64encode(blob[-32:]).rstrip(b"=").decode()


def test_key_made_by_vx_is_read_by_openssh_and_signs_proofs(vx):
    vx.login()
    r = vx.run("install-config")
    if "unknown command" in r.stderr:
        pytest.skip("no command that creates the device key is built yet")
    key, pub = vx.config_dir / "id_ed25519", vx.config_dir / "id_ed25519.pub"
    assert key.exists() and pub.exists(), r.stderr

    line = pub.read_text()
    host = socket.gethostname() or "device"
    assert line.endswith(f" vx@{host}\n") and line.count("\n") == 1, line
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert stat.S_IMODE(vx.config_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE(pub.stat().st_mode) == 0o644 & ~current_umask()
    assert key.read_text().startswith("-----BEGIN OPENSSH PRIVATE KEY-----\n")

    derived = subprocess.run(["ssh-keygen", "-y", "-f", str(key)], check=True, capture_output=True,
                             text=True).stdout
    assert key_part(derived) == key_part(line)

    # Every request after the key exists carries a proof the service accepts.
    vx.service.clear_requests()
    assert vx.run("ls").returncode == 0
    [req] = vx.service.requests(path="/api/vx/workspaces")
    assert req["proof"]["ok"] is True, req["proof"]
    assert req["proof_jwk_x"] == jwk_x_of(line)


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_key_made_by_openssh_signs_proofs(vx):
    vx.login()
    vx.config_dir.mkdir(parents=True, exist_ok=True, mode=0o700)
    keygen(vx.config_dir / "id_ed25519", "-t", "ed25519")
    line = (vx.config_dir / "id_ed25519.pub").read_text()

    for _ in range(2):
        r = vx.run("ls")
        assert r.returncode == 0, r.stderr
    reqs = vx.service.requests(path="/api/vx/workspaces")
    assert [q["proof"]["ok"] for q in reqs] == [True, True], [q["proof"] for q in reqs]
    assert {q["proof_jwk_x"] for q in reqs} == {jwk_x_of(line)}


@pytest.mark.parametrize("opts, passphrase", [
    (["-t", "rsa", "-b", "2048"], ""),
    (["-t", "rsa", "-b", "2048", "-m", "PEM"], ""),
    (["-t", "ed25519"], "secret"),
], ids=["openssh rsa", "pem rsa", "passphrase"])
def test_unusable_key_sends_requests_without_proof(vx, opts, passphrase):
    vx.login()
    vx.config_dir.mkdir(parents=True, exist_ok=True, mode=0o700)
    keygen(vx.config_dir / "id_ed25519", *opts, passphrase=passphrase)
    before = (vx.config_dir / "id_ed25519").read_bytes()

    r = vx.run("ls")
    assert r.returncode == 0, r.stderr
    [req] = vx.service.requests(path="/api/vx/workspaces")
    assert req["proof"]["present"] is False
    assert "PRIVATE KEY" not in r.stdout + r.stderr  # the key never shows up in output
    assert (vx.config_dir / "id_ed25519").read_bytes() == before
