"""A real OpenSSH server on loopback for the SSH tests, and `vx forward` in
front of it. Import the fixtures into a test module to use them.

Two routes reach the same sshd: workspace "gpu-1" takes the production path,
the service's tunnel (token and proof checked) relayed over a WebSocket to
`vx forward`, which relays to sshd; workspace "fwd-1" has its ssh_url pointed
straight at `vx forward`."""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

SSHD = "/usr/sbin/sshd"
WORKSPACE_USER = "orvanta"
LONG_TOKEN = 30 * 86400  # seconds; far from the expiry warning


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port: int, proc: subprocess.Popen, what: str, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} is not listening on 127.0.0.1:{port}")


def stop(proc: subprocess.Popen):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def ensure_workspace_user() -> str | None:
    """The workspace login "orvanta" must exist for sshd. Returns why it cannot, or None."""
    try:
        pwd.getpwnam(WORKSPACE_USER)
        return None
    except KeyError:
        pass
    if os.geteuid() != 0:
        return f"user {WORKSPACE_USER!r} does not exist and only root can add it"
    # '*' as password: no password login, but not a locked account, which
    # sshd without PAM would refuse even for keys.
    r = subprocess.run(["useradd", "-M", "-d", "/tmp", "-s", "/bin/sh", "-p", "*", WORKSPACE_USER],
                       capture_output=True, text=True)
    if r.returncode != 0 and "already exists" not in r.stderr:
        return f"useradd {WORKSPACE_USER} failed: {r.stderr.strip()}"
    return None


@dataclass
class Sshd:
    port: int
    dir: Path                  # readable by the workspace user
    authorized_keys: Path
    host_key: Path
    proc: subprocess.Popen


@pytest.fixture(scope="session")
def sshd():
    if not os.path.exists(SSHD) or not shutil.which("ssh") or not shutil.which("ssh-keygen"):
        pytest.skip("OpenSSH server or client not installed")
    why = ensure_workspace_user()
    if why:
        pytest.skip(why)
    if os.geteuid() == 0:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    d = Path(tempfile.mkdtemp(prefix="vx-sshd-"))
    d.chmod(0o755)  # sshd reads authorized_keys as the workspace user
    host_key = d / "host_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(host_key)], check=True)
    ak = d / "authorized_keys"
    ak.touch()
    ak.chmod(0o644)
    port = free_port()
    cfg = d / "sshd_config"
    cfg.write_text(
        f"Port {port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
        f"AuthorizedKeysFile {ak}\nStrictModes no\nUsePAM no\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPidFile none\nLogLevel ERROR\n"
        "Subsystem sftp internal-sftp\n"
        "Ciphers aes128-gcm@openssh.com,chacha20-poly1305@openssh.com\n")
    proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(cfg)], stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc, "sshd")
        yield Sshd(port=port, dir=d, authorized_keys=ak, host_key=host_key, proc=proc)
    finally:
        stop(proc)
        shutil.rmtree(d, ignore_errors=True)


def start_forwarder(vx_bin, target_port: int) -> tuple[subprocess.Popen, str]:
    """`vx forward` on a free loopback port relaying to target_port, once it
    listens: the process and its host:port. End it with stop()."""
    port = free_port()
    proc = subprocess.Popen([str(vx_bin), "forward", "-l", f"127.0.0.1:{port}",
                             "-t", f"127.0.0.1:{target_port}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc, "vx forward")
    except BaseException:
        stop(proc)
        raise
    return proc, f"127.0.0.1:{port}"


@pytest.fixture(scope="session")
def forwarder(vx_bin, sshd):
    """`vx forward` relaying to sshd. Yields its host:port."""
    proc, addr = start_forwarder(vx_bin, sshd.port)
    try:
        yield addr
    finally:
        stop(proc)


def seed_routes(service, vx, sshd, forwarder):
    service.set_authorized_keys(str(sshd.authorized_keys))
    service.seed_workspaces([
        {"name": "gpu-1", "phase": "Active", "ssh_target": f"ws://{forwarder}/"},
        {"name": "fwd-1", "phase": "Active", "ssh_ready": True,
         "ssh_url": f"ws://{forwarder}/tunnel/ssh/fwd-1"},
    ])
    vx.login(exp_in=LONG_TOKEN)


@pytest.fixture
def workspace(service, vx, sshd, forwarder):
    """A logged-in vx and the SSH-ready workspace "gpu-1": service, forwarder, sshd."""
    seed_routes(service, vx, sshd, forwarder)
    return "gpu-1"


@pytest.fixture(params=["service", "forwarder"])
def any_route(request, service, vx, sshd, forwarder):
    """The workspace behind the service and `vx forward`, then the one behind `vx forward` alone."""
    seed_routes(service, vx, sshd, forwarder)
    return {"service": "gpu-1", "forwarder": "fwd-1"}[request.param]


def known_host_keys(known_hosts: Path, name: str) -> list[str]:
    """The "type base64" keys recorded for `name` (hashed or not) in a known_hosts file."""
    r = subprocess.run(["ssh-keygen", "-F", name, "-f", str(known_hosts)], capture_output=True,
                       text=True)
    return [" ".join(l.split()[1:3]) for l in r.stdout.splitlines() if l and not l.startswith("#")]


@pytest.fixture
def shared_dir():
    """A scratch directory the workspace user can write to (for scp and rsync)."""
    d = Path(tempfile.mkdtemp(prefix="vx-xfer-"))
    d.chmod(0o777)
    yield d
    shutil.rmtree(d, ignore_errors=True)
