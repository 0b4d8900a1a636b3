"""The Windows build (build-windows/vx.exe from scripts/build-windows.sh) run under
Wine against the dev service: the version line, the help screen, listings and
sign-in over HTTP and HTTPS, a tunnel carrying bytes, vx ssh and vx host rdp with
stand-in clients (win_standin.c, built with mingw-w64), an update while an older
build still runs, and the platform layer's own checks. Skipped, with the reason,
where Wine or the Windows build is missing."""
import datetime
import hashlib
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest

from conftest import REPO_ROOT, VX_BIN
from rdpfix import EchoServer, RdpControl

WIN_BUILD = Path(os.environ.get("VX_WIN_BUILD", REPO_ROOT / "build-windows"))
VX_EXE = WIN_BUILD / "vx.exe"
PLATFORM_CHECK = WIN_BUILD / "platform_check.exe"
TIMEOUT = 120  # Wine's first start in a fresh prefix takes a while on a loaded machine


def find_wine():
    for w in ("wine", "wine64", "/usr/lib/wine/wine64"):
        if shutil.which(w):
            return shutil.which(w)
    return None


def find_wineserver():
    for w in ("wineserver", "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"):
        if shutil.which(w):
            return shutil.which(w)
    return None


def winpath(p) -> str:
    """The path as a Windows program under Wine reaches it (drive Z: is /)."""
    return "Z:" + str(p).replace("/", "\\")


def unixpath(wine, p: str) -> Path:
    """A Windows path under Wine as a path of this system (Z: is /, C: the prefix's drive_c)."""
    drive, rest = p[:2].upper(), p[2:].replace("\\", "/")
    if drive == "Z:":
        return Path(rest)
    assert drive == "C:", p
    return Path(wine.env["WINEPREFIX"]) / "drive_c" / rest.lstrip("/")


class Wine:
    """A throwaway Wine prefix with its server kept running between commands."""

    def __init__(self, wine: str, server: str, prefix: Path):
        self.wine = wine
        self.server = server
        self.env = dict(os.environ)
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy",
                  "SSL_CERT_FILE", "SSL_CERT_DIR", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        # No installer dialogs for Mono and Gecko, no debug chatter.
        self.env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        prefix.mkdir()
        self.server_proc = subprocess.Popen([server, "--foreground", "--persistent"], env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
        # Not through pipes: the services that wineboot starts keep them open.
        try:
            r = subprocess.run([wine, "wineboot", "--init"], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=300)
            assert r.returncode == 0
        except BaseException:
            self.stop()  # no server left behind when the prefix cannot be set up
            raise

    def popen(self, exe, *args, env=None, **kw):
        full = dict(self.env)
        full.update(env or {})
        return subprocess.Popen([self.wine, str(exe), *map(str, args)], env=full, **kw)

    def run(self, exe, *args, env=None, input=None, timeout=TIMEOUT):
        full = dict(self.env)
        full.update(env or {})
        r = subprocess.run([self.wine, str(exe), *map(str, args)], env=full, input=input,
                           capture_output=True, timeout=timeout,
                           stdin=None if input is not None else subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(errors="replace"), strip_wine(r.stderr)

    def stop(self):
        subprocess.run([self.server, "--kill"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        try:
            self.server_proc.wait(30)
        except subprocess.TimeoutExpired:
            self.server_proc.kill()
            self.server_proc.wait()
        # Wine's own services (services.exe, winedevice.exe, ...) outlive the
        # server: end every process of this prefix, found by its environment.
        mark = f"WINEPREFIX={self.env['WINEPREFIX']}".encode()
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass


def strip_wine(raw: bytes) -> str:
    """Standard error without Wine's own notices about the prefix."""
    lines = raw.decode(errors="replace").splitlines(keepends=True)
    return "".join(line for line in lines if not line.startswith("wine: "))


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    w, server = find_wine(), find_wineserver()
    if w is None or server is None:
        pytest.skip("Wine is not installed (apt-get install wine wine64)")
    if not VX_EXE.exists():
        pytest.skip(f"{VX_EXE} is missing: build it with scripts/build-windows.sh")
    wn = Wine(w, server, tmp_path_factory.mktemp("wine") / "prefix")
    yield wn
    wn.stop()


@pytest.fixture
def win_vx(wine, service, tmp_path):
    """Runs vx.exe with a private configuration directory against the dev service.
    Its path has a space, as a Windows profile often does."""
    config = tmp_path / "vx config"

    class Runner:
        config_dir = config

        def env(self, api=None, **extra):
            e = {"VX_API_URL": api or service.url, "VX_NO_UPDATE_CHECK": "1",
                 "VX_CONFIG_DIR": winpath(config)}
            e.update(extra)
            return e

        def run(self, *args, api=None, input=None, **extra):
            return wine.run(VX_EXE, *args, env=self.env(api, **extra), input=input)

        def login(self):
            config.mkdir(exist_ok=True)
            (config / "token").write_text(service.issue_token(exp_in=30 * 86400))

    return Runner()


# --- an HTTPS front for the dev service, with a certificate from a test CA ---

def make_ca_and_leaf(tmp: Path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(name("vx test CA")).issuer_name(name("vx test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder().subject_name(name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    (tmp / "ca.pem").write_bytes(ca.public_bytes(pem))
    (tmp / "leaf.pem").write_bytes(leaf.public_bytes(pem))
    (tmp / "leaf.key").write_bytes(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                                     serialization.NoEncryption()))
    return tmp / "ca.pem"


def pipe(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class TlsFront:
    """Terminates TLS on a loopback port and passes the bytes to the dev service."""

    def __init__(self, tmp: Path, backend_port: int):
        self.ca = make_ca_and_leaf(tmp)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(tmp / "leaf.pem", tmp / "leaf.key")
        self.backend = backend_port
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"https://127.0.0.1:{self.sock.getsockname()[1]}"
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(raw,), daemon=True).start()

    def handle(self, raw):
        try:
            client = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        back = socket.create_connection(("127.0.0.1", self.backend))
        self.conns += [client, back]
        threading.Thread(target=pipe, args=(back, client), daemon=True).start()
        pipe(client, back)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def tls_front(service, tmp_path):
    front = TlsFront(tmp_path, service.port)
    yield front
    front.close()


# --- proxies: Windows' settings, a recording proxy, a non-loopback front -----

class ConnectProxy:
    """An HTTP proxy that records each request line and serves CONNECT."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.requests = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            piece = conn.recv(4096)
            if not piece:
                conn.close()
                return
            head += piece
        line = head.split(b"\r\n", 1)[0].decode()
        self.requests.append(line)
        method, target, _ = line.split(" ", 2)
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        host, port = target.rsplit(":", 1)
        back = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pipe, args=(back, conn), daemon=True).start()
        pipe(conn, back)

    def close(self):
        self.sock.close()


class Front:
    """Passes connections from an address other than loopback (which is never
    proxied) to the dev service."""

    def __init__(self, backend_port: int):
        self.host = outside_address()
        self.sock = socket.create_server((self.host, 0))
        self.url = f"http://{self.host}:{self.sock.getsockname()[1]}"
        self.backend = backend_port
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            back = socket.create_connection(("127.0.0.1", self.backend))
            threading.Thread(target=pipe, args=(back, conn), daemon=True).start()
            threading.Thread(target=pipe, args=(conn, back), daemon=True).start()

    def close(self):
        self.sock.close()


def outside_address():
    """An address of this machine that is not loopback, or a skip."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet leaves: this only picks a route
            addr = s.getsockname()[0]
        except OSError:
            addr = ""
    if not addr or addr.startswith("127."):
        pytest.skip("no address other than loopback")
    return addr


CONNECTIONS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def set_proxy_settings(wine, proxy="", bypass="", script="", detect=False):
    """Writes the user's proxy settings where Windows keeps them (the binary
    DefaultConnectionSettings value: a header, then the proxy list, the
    exceptions and the script's address, each after its length)."""
    flags = 1 | (2 if proxy else 0) | (4 if script else 0) | (8 if detect else 0)
    blob = struct.pack("<III", 0x46, 0, flags)
    for text in (proxy, bypass, script):
        blob += struct.pack("<I", len(text)) + text.encode()
    blob += bytes(32)
    code, out, err = wine.run("reg", "add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings",
                              "/t", "REG_BINARY", "/d", blob.hex(), "/f")
    assert code == 0, out + err


@pytest.fixture
def proxy_settings(wine):
    yield lambda **kw: set_proxy_settings(wine, **kw)
    set_proxy_settings(wine)  # no proxy for the tests that follow


# --- the tests ---------------------------------------------------------------

def test_version_names_the_windows_build(win_vx):
    code, out, err = win_vx.run("version")
    version = (REPO_ROOT / "VERSION").read_text().strip()
    assert (code, out, err) == (0, f"vx {version} (windows/amd64)\n", "")


def test_help_is_the_same_screen_as_on_linux(win_vx):
    code, out, err = win_vx.run("help")
    assert (code, err) == (0, "")
    assert out.startswith("vx - Orvanta workspace CLI\n\nUsage:\n"), out
    if VX_BIN.exists():
        linux = subprocess.run([str(VX_BIN), "help"], capture_output=True, text=True, timeout=30)
        assert out == linux.stdout


def seed_two(service):
    service.seed_workspaces([{"name": "alpha", "phase": "Active"},
                             {"name": "beta", "phase": "Stopped"}])


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_ls_json(win_vx, service, tls_front, scheme):
    seed_two(service)
    win_vx.login()
    api = service.url if scheme == "http" else tls_front.url
    code, out, err = win_vx.run("ls", "-o", "json", api=api,
                                SSL_CERT_FILE=winpath(tls_front.ca))
    assert (code, err) == (0, "")
    assert [w["name"] for w in json.loads(out)] == ["alpha", "beta"]


# Characters outside every ANSI code page: Windows gives them to a program
# only in its UTF-16 command line.
@pytest.mark.parametrize("name", ["caf\u00e9", "na\u00efve\u2192x", "\u65e5\u672c \U0001f600"])
def test_a_non_ascii_argument_arrives_whole(win_vx, service, name):
    service.seed_workspaces([{"name": name, "phase": "Stopped", "start_delay": 60},
                             {"name": "other", "phase": "Stopped"}])
    win_vx.login()
    code, out, err = win_vx.run("start", name, LC_ALL="C.UTF-8")
    assert (code, err) == (0, "")
    assert out.startswith(f"Starting {name}. "), out
    assert [a["action"] for a in service.workspace(name)["actions"]] == ["start"]
    # A name that matches nothing is echoed as typed.
    code, out, err = win_vx.run("stop", name + "2", LC_ALL="C.UTF-8")
    assert (code, out, err) == (1, "", f'vx: no workspace named "{name}2" (try `vx ls`)\n')


def test_https_refuses_a_server_outside_the_trust_store(win_vx, service, tls_front):
    # Without the test CA, the certificate is checked and refused: TLS is not
    # merely encrypted but verified on Windows too.
    win_vx.login()
    code, out, err = win_vx.run("ls", api=tls_front.url)
    assert (code, out) == (1, "")
    assert "certificate" in err, err


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_login_device_flow(wine, win_vx, service, tls_front, scheme):
    api = service.url if scheme == "http" else tls_front.url
    proc = wine.popen(VX_EXE, "login", "--no-browser",
                      env=win_vx.env(api, SSL_CERT_FILE=winpath(tls_front.ca)),
                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        service.approve(wait=TIMEOUT)
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    err = strip_wine(err)
    assert proc.returncode == 0, err
    assert err.endswith("Logged in. Try:  vx ls\n"), err
    token = (win_vx.config_dir / "token").read_text()
    assert token in {s["token"] for s in service.sessions()}
    assert (win_vx.config_dir / "api").read_text() == api


@pytest.fixture(scope="module")
def stand_ins(tmp_path_factory):
    """ssh.exe and mstsc.exe built from win_standin.c, in a folder to put on WINEPATH."""
    cc = shutil.which("x86_64-w64-mingw32-gcc")
    if cc is None:
        pytest.skip("mingw-w64 is not installed")
    d = tmp_path_factory.mktemp("standins")
    src = Path(__file__).with_name("win_standin.c")
    for exe, flags in (("ssh.exe", ["-DSTANDIN_SSH"]), ("mstsc.exe", [])):
        subprocess.run([cc, "-O1", *flags, "-o", str(d / exe), str(src), "-lws2_32"], check=True,
                       timeout=TIMEOUT)
    return d


def carry_both_ways(proc, data: bytes) -> bytes:
    """Writes `data` to the process's input while reading as much back, then ends its input."""
    writer = threading.Thread(target=proc.stdin.write, args=(data,), daemon=True)
    writer.start()
    got = b""
    while len(got) < len(data):
        piece = proc.stdout.read1(65536)
        if not piece:
            break
        got += piece
    writer.join(TIMEOUT)
    proc.stdin.close()
    proc.wait(TIMEOUT)
    return got


def test_ssh_proxy_carries_bytes_both_ways(wine, win_vx, service):
    echo = EchoServer()
    try:
        service.seed_workspaces([{"name": "w", "phase": "Active",
                                  "ssh_target": f"127.0.0.1:{echo.port}"}])
        win_vx.login()
        proc = wine.popen(VX_EXE, "ssh-proxy", "w", env=win_vx.env(), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Every byte value, and more than one relay buffer's worth.
            data = bytes(range(256)) * 1024
            got = carry_both_ways(proc, data)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        assert got == data
        assert proc.returncode == 0, strip_wine(proc.stderr.read())
    finally:
        echo.close()


def test_ssh_with_a_stand_in_client_carries_bytes_both_ways(wine, win_vx, service, stand_ins,
                                                             tmp_path):
    echo = EchoServer()
    try:
        service.seed_workspaces([{"name": "w", "phase": "Active", "ssh_ready": True,
                                  "ssh_target": f"127.0.0.1:{echo.port}"}])
        win_vx.login()
        args = tmp_path / "ssh-args"
        proc = wine.popen(VX_EXE, "ssh", "w",
                          env=win_vx.env(WINEPATH=winpath(stand_ins), STANDIN_ARGS=winpath(args)),
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            data = bytes(range(256)) * 1024
            got = carry_both_ways(proc, data)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        err = strip_wine(proc.stderr.read())
        assert got == data, err
        assert proc.returncode == 0, err
        # ssh reads the -o value as a configuration line: the path with its
        # space stays one value inside its quotes.
        known = winpath(win_vx.config_dir / "known_hosts")
        assert f'UserKnownHostsFile="{known}"' in args.read_text().splitlines()
    finally:
        echo.close()


def test_host_rdp_with_a_stand_in_client(wine, win_vx, service, stand_ins, tmp_path):
    # The client connects to vx's loopback port; the peer check finds it is
    # ours, the relay carries its bytes to the desktop (an echo) and back, and
    # once the watched client has exited vx ends and removes the .rdp file.
    win_vx.login()
    rdp = RdpControl(service)
    echo = EchoServer()
    try:
        rdp.target(4, echo.port)  # win-1
        args = tmp_path / "mstsc-args"
        code, out, err = wine.run(VX_EXE, "host", "rdp", "win-1",
                                  env=win_vx.env(WINEPATH=winpath(stand_ins),
                                                 STANDIN_ARGS=winpath(args)))
        assert code == 0, err
        assert "refused" not in err and "exited" not in err, err
        assert len(rdp.sessions()) == 1
        rdp_file = unixpath(wine, args.read_text().splitlines()[-1])
        assert rdp_file.name == "win-1.rdp"
        assert not rdp_file.parent.exists()
    finally:
        echo.close()


def test_host_rdp_interrupted_removes_its_files(wine, win_vx, service):
    # Ctrl-C (SIGINT reaches a Wine process as one) wakes the accept loop and
    # the command removes its .rdp file and directory on the way out. Wine
    # ends a process outright on SIGTERM and SIGHUP and sends no console
    # close, so this is the console event it can show.
    win_vx.login()
    proc = wine.popen(VX_EXE, "host", "rdp", "--no-launch", "win-1", env=win_vx.env(),
                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        seen = []
        while line := proc.stderr.readline().decode(errors="replace"):
            seen.append(line)
            if m := re.match(r"Open (.+\.rdp) in your RDP client", line):
                break
        else:
            raise AssertionError(f"no connection file named: {seen}")
        rdp_file = unixpath(wine, m.group(1))
        assert rdp_file.exists()
        os.kill(proc.pid, signal.SIGINT)
        proc.wait(TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    assert not rdp_file.parent.exists()


def test_update_while_an_older_build_runs_from_old(wine, win_vx, service, tmp_path):
    # A build that keeps running (here ssh-proxy, as an editor keeps it) holds
    # its file: after one update that file is vx.exe.old and cannot be removed
    # while it runs. The next update moves it out of the way and goes through;
    # a later start removes it once it has ended.
    echo = EchoServer()
    d = tmp_path / "bin"
    d.mkdir()
    exe = d / "vx.exe"
    original = VX_EXE.read_bytes()
    exe.write_bytes(original)
    builds = [original + b"\0one", original + b"\0two"]  # trailing bytes: still runnable
    proc = None
    try:
        service.seed_workspaces([{"name": "w", "phase": "Active",
                                  "ssh_target": f"127.0.0.1:{echo.port}"}])
        win_vx.login()
        proc = wine.popen(exe, "ssh-proxy", "w", env=win_vx.env(), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        proc.stdin.write(b"ping")
        proc.stdin.flush()
        assert proc.stdout.read(4) == b"ping"  # running, from vx.exe
        for build in builds:
            service.set_manifest({"version": "999.0.0",
                                  "data": {"vx-windows-amd64.exe": hashlib.sha256(build).hexdigest()}})
            service.set_file("vx-windows-amd64.exe", build)
            code, out, err = wine.run(exe, "update", env=win_vx.env())
            assert (code, err) == (0, ""), err
            assert exe.read_bytes() == build
        assert (d / "vx.exe.old").read_bytes() == builds[0]
        aside = [p for p in d.iterdir() if p.name not in ("vx.exe", "vx.exe.old")]
        assert len(aside) == 1 and aside[0].read_bytes() == original, aside
        assert aside[0].name.startswith("vx.exe.") and aside[0].name.endswith(".old")

        proc.stdin.close()
        assert proc.wait(TIMEOUT) == 0
        code, out, err = wine.run(exe, "ls", "-o", "name", env=win_vx.env())
        assert (code, out, err) == (0, "w\n", "")
        assert sorted(p.name for p in d.iterdir()) == ["vx.exe"]
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        echo.close()


def test_platform_layer_checks(wine, tmp_path):
    if not PLATFORM_CHECK.exists():
        pytest.skip(f"{PLATFORM_CHECK} is missing: build it with scripts/build-windows.sh")
    code, out, err = wine.run(PLATFORM_CHECK)
    assert (code, out.splitlines()[-1:]) == (0, ["platform check: ok"]), out + err


def bridge_echo(wine, win_vx, url, data=b"ping through the tunnel"):
    """Runs ssh-proxy on `url`, sends `data` and returns what came back."""
    proc = wine.popen(VX_EXE, "ssh-proxy", url, env=win_vx.env(), stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The bridge ends when its input does: the input stays open until the
        # echo is back.
        proc.stdin.write(data)
        proc.stdin.flush()
        got = b""
        while len(got) < len(data):
            piece = proc.stdout.read1(65536)
            if not piece:
                break
            got += piece
        proc.stdin.close()
        proc.wait(TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    assert proc.returncode == 0, strip_wine(proc.stderr.read())
    return got


@pytest.mark.parametrize("script", ["", "unreachable"])
def test_system_proxy_is_for_the_tunnel_alone(wine, win_vx, service, proxy_settings, script):
    # With a proxy set in Windows, the service's own requests still go direct;
    # the tunnel goes through the proxy, also when an automatic configuration
    # script is set but cannot be fetched.
    echo = EchoServer()
    proxy = ConnectProxy()
    front = Front(service.port)
    try:
        service.seed_workspaces([{"name": "w", "phase": "Active",
                                  "ssh_target": f"127.0.0.1:{echo.port}"}])
        win_vx.login()
        dead = socket.create_server(("127.0.0.1", 0))
        dead_port = dead.getsockname()[1]
        dead.close()
        proxy_settings(proxy=f"127.0.0.1:{proxy.port}",
                       script=f"http://127.0.0.1:{dead_port}/proxy.pac" if script else "")
        code, out, err = win_vx.run("ls", "-o", "name", api=front.url)
        assert (code, out, err) == (0, "w\n", "")
        assert proxy.requests == []

        data = b"through the proxy and back"
        assert bridge_echo(wine, win_vx, f"ws://{front.host}:{front.sock.getsockname()[1]}/tunnel/ssh/w",
                           data) == data
        assert proxy.requests == [f"CONNECT {front.host}:{front.sock.getsockname()[1]} HTTP/1.1"]
    finally:
        for c in (front, proxy, echo):
            c.close()


# Shells from Unix-like environments export TZ as a zone name, which the C
# runtime misreads as UTC; local times follow the zone set in the system (which
# Wine takes from the Linux side, where the name is understood).
@pytest.mark.parametrize("zone", ["America/New_York", "Asia/Kolkata"])
def test_local_times_follow_the_system_zone(win_vx, service, zone):
    exp = int(time.time()) + 30 * 86400
    win_vx.config_dir.mkdir(exist_ok=True)
    (win_vx.config_dir / "token").write_text(service.issue_token(exp_in=exp - time.time()))
    code, out, err = win_vx.run("status", TZ=zone)
    assert (code, err) == (0, ""), out + err
    token = next(line for line in out.splitlines() if line.startswith("Token:"))
    shown = token.rsplit("(", 1)[1].rstrip(")")
    want = {datetime.datetime.fromtimestamp(t, ZoneInfo(zone)).strftime("%Y-%m-%d %H:%M")
            for t in (exp - 1, exp, exp + 1)}  # the service may round the expiry
    assert shown in want, (token, want)
