"""vx host rdp: the loopback listener, the relay to the dev service's desktop broker
and its endings, checked with plain TCP clients against an echo target, and with a
real RDP pair (xfreerdp and FreeRDP's shadow server under Xvfb) signing in through vx."""

from __future__ import annotations

import os
import pty
import re
import secrets
import socket
import stat
import struct
import subprocess
import time
from pathlib import Path

import pytest

from hostsvc import HostControl
from rdpfix import (EchoServer, RdpControl, ShadowServer, VxRdp, Xvfb, connect, connect_relayed,
                    echo_round, free_port, read_until_closed, run_xfreerdp)

DESKTOP_ID = 4  # win-1, CORP\ann, clipboard and sound on
RDP_USER, RDP_PASSWORD = "ann", "Rdp-Secret-7"
WAITING = re.compile(r"win-1: waiting for your RDP client on 127\.0\.0\.1:\d+ \(Ctrl-C to stop\)")
OPEN = re.compile(r"Open .*/win-1\.rdp in your RDP client, or connect it to 127\.0\.0\.1:\d+ as CORP\\ann\.")


@pytest.fixture
def rdp(vx) -> RdpControl:
    vx.login()
    return RdpControl(vx.service)


@pytest.fixture
def echo(rdp):
    server = EchoServer()
    rdp.target(DESKTOP_ID, server.port)
    yield server
    server.close()


@pytest.fixture
def tmpdir_for_vx(tmp_path) -> Path:
    """The temporary directory vx makes its vx-rdp-* directory in."""
    d = tmp_path / "tmp"
    d.mkdir()
    return d


@pytest.fixture
def host_rdp(vx, tmpdir_for_vx):
    """Starts `vx host rdp ARGS...` in the background; ends what is left after the test."""
    started: list[VxRdp] = []

    def start(*args: str, env: dict | None = None) -> VxRdp:
        full = vx.base_env()
        full["TMPDIR"] = str(tmpdir_for_vx)
        full.update(env or {})
        p = VxRdp([str(vx.bin), "host", "rdp", *args], full)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


def header_lines(lines: list[str]) -> list[str]:
    """Checks the two lines --no-launch starts with and returns the rest."""
    assert WAITING.fullmatch(lines[0]), lines
    assert OPEN.fullmatch(lines[1]), lines
    return lines[2:]


# ---- endings -------------------------------------------------------------------------

ENDINGS = [
    ({"reason": "idle"}, "vx: closed after a period without input"),
    ({"reason": "closed"}, None),
    ({"reason": "killed"}, "vx: the session was ended from Remote hosts"),
    ({"reason": "no_route"}, "vx: this desktop is not open to your own RDP client"),
    ({"reason": "tls_failed"}, "vx: TLS with the desktop did not complete"),
    ({"reason": "tls_timeout"}, "vx: TLS with the desktop did not complete"),
    ({"reason": "max_duration"}, "vx: the session reached its time limit"),
    ({"reason": "nla_required"}, "vx: Network Level Authentication (CredSSP) is required, and the "
                                 "desktop or your RDP client did not choose it"),
    ({"reason": "cert_mismatch"}, "vx: the desktop's certificate does not match the one pinned for it; "
                                  "an admin has to check it and pin it again"),
    ({"reason": "cert_unpinned"}, "vx: the desktop's certificate is not pinned yet; an admin pins it "
                                  "under Remote hosts"),
    ({"reason": "tls13_refused"}, "vx: the desktop chose TLS 1.3, which hides its certificate from the "
                                  "broker; cap your RDP client at TLS 1.2, or have TLS 1.3 turned off "
                                  "for RDP on the desktop"),
    ({"reason": "access_revoked"}, "vx: access to this desktop was removed"),
    ({"reason": "broker_shutdown"}, "vx: the broker restarted; connect again"),
    ({"reason": "request_invalid"}, "vx: your RDP client's first packet was not an RDP Connection Request"),
    ({"reason": "host_unreachable"}, "vx: the desktop could not be reached"),
    ({"reason": "host_disconnected"}, "vx: the desktop closed the connection"),
    ({"reason": "negotiation_failed"}, "vx: the desktop refused the connection's security settings"),
    ({"reason": "client_disconnected"}, None),
    ({"reason": "credential_injected"}, "vx: this desktop signs in with a stored account and opens only "
                                        "in the browser: Remote hosts, Desktop"),
    ({"reason": "tls_resumption_refused"}, "vx: your RDP client tried to resume a TLS session the broker "
                                           "cannot vouch for; connect again"),
    # Reason words are matched exactly; anything else is shown as it came.
    ({"reason": "Idle"}, "vx: session ended: Idle"),
    ({"reason": "maintenance window"}, "vx: session ended: maintenance window"),
    ({"reason": ""}, "vx: session ended: "),
    # Only status 4000 carries a reason for the user.
    ({"code": 1000, "reason": "idle"}, None),
    ({"code": 1011, "reason": "cert_unpinned"}, None),
    ({"drop": True}, re.compile(r"vx: connection to the desktop lost: .+")),
]


def test_every_ending_prints_its_text(rdp, host_rdp):
    """One vx serves one connection per ending, each closed by the broker as soon as
    it attaches; the lines vx printed are compared in order at the end."""
    p = host_rdp("--no-launch", "win-1")
    port = p.waiting()
    for ending, text in ENDINGS:
        rdp.configure(on_connect=dict({"code": 4000}, **ending))
        s, _ = connect_relayed(port, rdp)
        assert read_until_closed(s) == b""
        s.close()
        if text is not None:
            p.wait_line(text)  # also keeps the cases well inside the idle limit
    p.interrupt()
    assert p.finish() == 0
    printed = header_lines(p.lines())
    expected = [text for _, text in ENDINGS if text is not None]
    assert len(printed) == len(expected), printed
    for line, want in zip(printed, expected):
        if isinstance(want, re.Pattern):
            assert want.fullmatch(line), line
        else:
            assert line == want
    assert len(rdp.sessions()) == len(ENDINGS)


@pytest.mark.parametrize("act,line", [
    (lambda rdp, echo: echo.hang_up(), "vx: the desktop closed the connection"),
    (lambda rdp, echo: rdp.end(code=4000, reason="killed"), "vx: the session was ended from Remote hosts"),
    (lambda rdp, echo: rdp.end(drop=True), re.compile(r"vx: connection to the desktop lost: .+")),
], ids=["desktop-hangs-up", "ended-by-the-service", "connection-dropped"])
def test_broker_ends_a_running_relay(rdp, echo, host_rdp, act, line):
    p = host_rdp("--no-launch", "win-1")
    s, _ = connect_relayed(p.waiting(), rdp)
    assert echo_round(s, b"ping") == b"ping"
    act(rdp, echo)
    assert read_until_closed(s) == b""
    p.wait_line(line)
    # The loop goes on: the next connection is relayed with a new ticket.
    s2, _ = connect_relayed(p.waiting(), rdp)
    assert echo_round(s2, b"again") == b"again"
    p.interrupt()
    assert p.finish() == 0
    assert len(header_lines(p.lines())) == 1


def test_unreachable_desktop(rdp, host_rdp):
    rdp.configure(targets={str(DESKTOP_ID): f"127.0.0.1:{free_port()}"})
    p = host_rdp("--no-launch", "win-1")
    s, _ = connect_relayed(p.waiting(), rdp)
    assert read_until_closed(s) == b""
    p.wait_line("vx: the desktop could not be reached")
    p.interrupt()
    assert p.finish() == 0


# ---- the byte stream ----------------------------------------------------------------

def test_text_messages_are_skipped_and_bytes_arrive_intact(rdp, echo, host_rdp):
    rdp.configure(text_every=1)
    p = host_rdp("--no-launch", "win-1")
    s, _ = connect_relayed(p.waiting(), rdp)
    payload = os.urandom(3 << 20)
    assert echo_round(s, payload, timeout=60) == payload
    rec = rdp.session()
    assert rec["text_sent"] >= 1 and rec["text_sent"] == rec["binary_sent"]
    assert rec["bytes_up"] == rec["bytes_down"] == len(payload)
    # The client ending its side ends the relay without a word.
    s.shutdown(2)
    s.close()
    rdp.wait(lambda ss: ss[-1]["state"] == "ended")
    p.interrupt()
    assert p.finish() == 0
    assert header_lines(p.lines()) == []
    assert rdp.session()["close_reason"] == "client_disconnected"


def test_client_reset_ends_the_desktop_with_a_normal_close(rdp, echo, host_rdp):
    p = host_rdp("--no-launch", "win-1")
    s, _ = connect_relayed(p.waiting(), rdp)
    assert echo_round(s, b"ping") == b"ping"
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()  # a reset, as an RDP client that is killed sends
    rdp.wait(lambda ss: ss[-1]["state"] == "ended")
    # The broker got a close frame, not a lost connection.
    assert (rdp.session()["ended_by"], rdp.session()["close_reason"]) == ("client closed", "client_disconnected")
    p.interrupt()
    assert p.finish() == 0
    assert header_lines(p.lines()) == []


def test_one_connection_at_a_time_and_a_fresh_ticket_for_each(vx, rdp, echo, host_rdp):
    p = host_rdp("--no-launch", "win-1")
    port = p.waiting()
    mints = lambda: vx.service.requests(path=f"/api/vx/hosts/{DESKTOP_ID}/rdp", method="POST")  # noqa: E731
    assert [r["json"] for r in mints()] == [{}]

    first, _ = connect_relayed(port, rdp)
    assert echo_round(first, b"one") == b"one"
    # The first connection used the ticket minted before the listener opened.
    assert len(mints()) == 1
    assert [t["used"] for t in rdp.tickets()] == [True]

    second = connect(port)
    assert read_until_closed(second, timeout=10) == b""
    second.close()
    assert echo_round(first, b"still here") == b"still here"
    assert len(rdp.sessions()) == 1

    rdp.end(code=4000, reason="idle")
    assert read_until_closed(first) == b""
    p.wait_line("vx: closed after a period without input")
    third, _ = connect_relayed(port, rdp)
    assert echo_round(third, b"three") == b"three"
    assert len(mints()) == 2
    assert [t["used"] for t in rdp.tickets()] == [True, True]
    p.interrupt()
    assert p.finish() == 0
    # The second connection was closed without a message.
    assert header_lines(p.lines()) == ["vx: closed after a period without input"]


@pytest.mark.parametrize("setting", [{"ttl": 3}, {"omit_expiry": True}], ids=["expiring", "no-expiry"])
def test_first_ticket_replaced_when_it_cannot_be_trusted(rdp, echo, host_rdp, setting):
    rdp.configure(**setting)
    p = host_rdp("--no-launch", "win-1")
    s, rec = connect_relayed(p.waiting(), rdp)
    assert echo_round(s, b"fresh") == b"fresh"
    tickets = rdp.tickets()
    assert [t["used"] for t in tickets] == [False, True]
    assert rec["sid"] == tickets[1]["sid"]


def test_a_failed_ticket_ends_only_that_connection(rdp, echo, host_rdp):
    p = host_rdp("--no-launch", "win-1")
    port = p.waiting()
    s, _ = connect_relayed(port, rdp)
    rdp.end(code=4000, reason="killed")
    assert read_until_closed(s) == b""
    p.wait_line("vx: the session was ended from Remote hosts")

    rdp.configure(mint_failure={"status": 403, "code": "reauth_required",
                                "message": "this desktop needs a recent sign-in", "times": 1})
    s = connect(port)
    assert read_until_closed(s) == b""
    p.wait_line("vx: this desktop needs a recent sign-in")
    s, _ = connect_relayed(port, rdp)
    assert echo_round(s, b"back") == b"back"
    p.interrupt()
    assert p.finish() == 0


# ---- the command's life ------------------------------------------------------------------

@pytest.mark.parametrize("setting,err", [
    ({"mint_failure": {"status": 403, "code": "reauth_required", "message": "sign in again for desktops"}},
     "vx: sign in again for desktops\n     then run: vx host rdp win-1\n"),
    ({"mint_failure": {"status": 503, "code": "unavailable", "message": "desktops are paused"}},
     "vx: desktops are paused\n"),
    ({"bad_expiry": "tomorrow"}, re.compile(r"vx: .+\n")),
], ids=["reauth", "service-error", "bad-expiry"])
def test_first_ticket_failure_ends_before_listening(vx, rdp, tmpdir_for_vx, setting, err):
    rdp.configure(**setting)
    r = vx.run("host", "rdp", "--no-launch", "win-1", env={"TMPDIR": str(tmpdir_for_vx)}, timeout=30)
    assert (r.returncode, r.stdout) == (1, "")
    assert err.fullmatch(r.stderr) if isinstance(err, re.Pattern) else r.stderr == err
    assert "waiting" not in r.stderr
    assert list(tmpdir_for_vx.iterdir()) == []


def set_desktop(vx, **fields) -> None:
    """Changes the desktop win-1 in the service's host list."""
    hosts = HostControl(vx.service)
    listed = hosts.hosts()
    for h in listed:
        if h["id"] == DESKTOP_ID:
            h.update(fields)
    hosts.set_hosts(listed)


@pytest.mark.parametrize("user", ["ann\u0000drivestoredirect:s:*", "ann\r\nredirectprinters:i:1",
                                  "ann\tx", "ann\u001b[2J", "ann\u007f", "ann\u0085x"],
                         ids=["nul", "crlf", "tab", "escape", "del", "c1"])
def test_login_with_control_characters_is_refused_before_any_ticket(vx, rdp, tmpdir_for_vx, user):
    set_desktop(vx, login_user=user)
    r = vx.run("host", "rdp", "--no-launch", "win-1", env={"TMPDIR": str(tmpdir_for_vx)}, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "vx: the login on win-1 cannot go in an .rdp file\n")
    assert rdp.tickets() == []
    assert list(tmpdir_for_vx.iterdir()) == []


def test_long_display_name_gives_a_file_name_of_200_bytes(vx, rdp, host_rdp):
    set_desktop(vx, display_name="w" * 300)
    p = host_rdp("--no-launch", "w" * 300)
    p.waiting()
    path = p.rdp_path()
    assert path.name == "w" * 200 + ".rdp"
    assert path.read_bytes().startswith(b"full address:s:127.0.0.1:")
    p.interrupt()
    assert p.finish() == 0


# OSC 52 writes the clipboard and ESC [2J clears the screen.
HOSTILE_NAME = "sh\x1b]52;c;aGk=\x07\x1b[2Jell"


def test_not_a_desktop_names_the_host_exactly_unless_on_a_terminal(vx, rdp):
    hosts = HostControl(vx.service)
    listed = hosts.hosts()
    listed[0]["display_name"] = HOSTILE_NAME
    hosts.set_hosts(listed)
    line = "vx: {} is not a Windows desktop - run `vx host sh`\n"
    r = subprocess.run([str(vx.bin), "host", "rdp", "sh"], env=vx.base_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", line.format(HOSTILE_NAME))

    master, slave = pty.openpty()
    proc = subprocess.Popen([str(vx.bin), "host", "rdp", "sh"], env=vx.base_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO once vx has closed the terminal
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert proc.wait(timeout=30) == 1
    # The terminal shows line feeds as CR LF; the name comes without ESC and BEL.
    assert seen.decode().replace("\r\n", "\n") == line.format("sh]52;c;aGk=[2Jell")


def expected_rdp_file(port: int) -> bytes:
    lines = [f"full address:s:127.0.0.1:{port}", "username:s:CORP\\ann",
             "prompt for credentials:i:1", "enablecredsspsupport:i:1",
             "negotiate security layer:i:1", "authentication level:i:0",
             "redirectclipboard:i:1", "redirectprinters:i:0", "redirectcomports:i:0",
             "redirectsmartcards:i:0", "redirectposdevices:i:0", "redirectwebauthn:i:0",
             "redirectlocation:i:0", "drivestoredirect:s:", "devicestoredirect:s:",
             "camerastoredirect:s:", "usbdevicestoredirect:s:", "audiomode:i:0",
             "audiocapturemode:i:0", "screen mode id:i:1"]
    return "".join(line + "\r\n" for line in lines).encode()


def test_connection_file_and_ctrl_c_during_a_relay(rdp, echo, host_rdp, tmpdir_for_vx):
    p = host_rdp("--no-launch", "win-1")
    port = p.waiting()
    path = p.rdp_path()
    assert path.name == "win-1.rdp"
    assert path.parent.parent == tmpdir_for_vx and path.parent.name.startswith("vx-rdp-")
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_bytes() == expected_rdp_file(port)

    s, _ = connect_relayed(port, rdp)
    assert echo_round(s, b"x" * 1000) == b"x" * 1000
    p.interrupt()
    assert p.finish() == 0
    assert read_until_closed(s) == b""
    assert header_lines(p.lines()) == []
    assert p.out == ""
    assert list(tmpdir_for_vx.iterdir()) == []


def test_idle_limit_after_a_relay_without_a_watched_client(rdp, echo, host_rdp, tmpdir_for_vx):
    p = host_rdp("--no-launch", "win-1")
    s, _ = connect_relayed(p.waiting(), rdp)
    assert echo_round(s, b"bye") == b"bye"
    s.close()
    rdp.wait(lambda ss: ss[-1]["state"] == "ended")
    ended = time.monotonic()
    # No signal from here on: vx ends by itself.
    assert p.finish(timeout=40) == 0
    assert time.monotonic() - ended >= 9
    assert header_lines(p.lines()) == []
    assert list(tmpdir_for_vx.iterdir()) == []


# ---- the same-user check --------------------------------------------------------------------

@pytest.fixture
def other_user():
    """A throwaway local account, removed after the test."""
    if os.geteuid() != 0:
        pytest.skip("making a second local account needs root")
    name = "vxrdp" + secrets.token_hex(3)
    r = subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"useradd failed: {r.stderr.strip()}")
    yield name
    subprocess.run(["userdel", name], capture_output=True)


CLIENT = ("import socket, sys\n"
          "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), 10)\n"
          "s.settimeout(20)\n"
          "data = b''\n"
          "try:\n"
          "    while chunk := s.recv(4096): data += chunk\n"
          "except ConnectionResetError: pass\n"
          "print(len(data))\n")


def test_connection_from_another_user_is_refused(vx, rdp, echo, host_rdp, other_user):
    p = host_rdp("--no-launch", "win-1")
    port = p.waiting()
    r = subprocess.run(["setpriv", f"--reuid={other_user}", f"--regid={other_user}", "--clear-groups",
                        "/usr/bin/python3", "-c", CLIENT, str(port)],
                       capture_output=True, text=True, timeout=60, cwd="/")
    assert (r.returncode, r.stdout, r.stderr) == (0, "0\n", "")
    p.wait_line("vx: refused a connection opened by another user on this computer")
    assert rdp.sessions() == []
    # Ours still gets through, on the ticket minted ahead.
    s, _ = connect_relayed(port, rdp)
    assert echo_round(s, b"mine") == b"mine"
    assert [t["used"] for t in rdp.tickets()] == [True]
    p.interrupt()
    assert p.finish() == 0
    assert header_lines(p.lines()) == ["vx: refused a connection opened by another user on this computer"]


def test_our_own_connection_from_another_loopback_address_is_relayed(rdp, echo, host_rdp):
    """The client's socket is found by its real address, whichever of 127/8 it is."""
    p = host_rdp("--no-launch", "win-1")
    s = socket.create_connection(("127.0.0.1", p.waiting()), 10, source_address=("127.0.0.2", 0))
    assert echo_round(s, b"from .2") == b"from .2"
    p.interrupt()
    assert p.finish() == 0
    assert header_lines(p.lines()) == []


ATTACKER = ("import socket, sys\n"
            "s = socket.socket()\n"
            "s.bind(('127.0.0.2', int(sys.argv[2])))\n"
            "s.settimeout(20)\n"
            "s.connect(('127.0.0.1', int(sys.argv[1])))\n"
            "data = b''\n"
            "try:\n"
            "    while chunk := s.recv(4096): data += chunk\n"
            "except ConnectionResetError: pass\n"
            "print(len(data))\n")


def test_another_user_on_another_address_with_our_sockets_port_is_refused(vx, rdp, echo, host_rdp,
                                                                          other_user):
    """Our socket connected to the listener stays in the TCP table (vx closed it, we
    did not); another user binds 127.0.0.2 with that socket's port and connects. Only
    the port numbers would match it to our socket."""
    p = host_rdp("--no-launch", "win-1")
    port = p.waiting()
    first, _ = connect_relayed(port, rdp)
    ours = connect(port)  # closed by vx at once: one desktop connection at a time
    assert read_until_closed(ours, timeout=10) == b""
    first.close()
    rdp.wait(lambda ss: ss[-1]["state"] == "ended")
    r = subprocess.run(["setpriv", f"--reuid={other_user}", f"--regid={other_user}", "--clear-groups",
                        "/usr/bin/python3", "-c", ATTACKER, str(port), str(ours.getsockname()[1])],
                       capture_output=True, text=True, timeout=60, cwd="/")
    assert (r.returncode, r.stdout, r.stderr) == (0, "0\n", "")
    p.wait_line("vx: refused a connection opened by another user on this computer")
    assert len(rdp.sessions()) == 1
    ours.close()
    p.interrupt()
    assert p.finish() == 0
    assert header_lines(p.lines()) == ["vx: refused a connection opened by another user on this computer"]


# ---- a real RDP client and server -------------------------------------------------------------

@pytest.fixture(scope="module")
def rdp_pair(tmp_path_factory):
    """Two virtual displays, the shadow server mirroring the first with NLA for one
    account, and a private HOME for the client on the second."""
    try:
        server_x = Xvfb()
    except OSError as exc:
        pytest.skip(f"no virtual display for the RDP peers: {exc}")
    closers = [server_x.close]
    try:
        client_x = Xvfb()
        closers.append(client_x.close)
        shadow = ShadowServer(server_x.display, RDP_USER, RDP_PASSWORD)
        closers.append(shadow.close)
        yield {"shadow": shadow, "display": client_x.display,
               "home": tmp_path_factory.mktemp("xfreerdp-home")}
    finally:
        for close in reversed(closers):
            close()


@pytest.mark.parametrize("password,signed_in", [(RDP_PASSWORD, True), ("not-the-password", False)],
                         ids=["right-password", "wrong-password"])
def test_xfreerdp_signs_in_through_the_listener(rdp, host_rdp, rdp_pair, password, signed_in):
    rdp.target(DESKTOP_ID, rdp_pair["shadow"].port)
    p = host_rdp("--no-launch", "win-1")
    port = p.waiting()
    r = run_xfreerdp([f"/v:127.0.0.1:{port}", f"/u:{RDP_USER}", f"/p:{password}", "/cert:ignore",
                      "+auth-only"], rdp_pair["display"], rdp_pair["home"])
    assert (r.returncode == 0) == signed_in, r.stdout[-2000:] + r.stderr[-2000:]
    # Either way the exchange went through the broker both ways: a wrong password
    # is the desktop's answer, not a relay that failed.
    rec = rdp.sessions()[0]
    assert rec["bytes_up"] > 0 and rec["bytes_down"] > 0, rec
    p.interrupt()
    assert p.finish() == 0


def write_wrapper(bindir: Path, record: Path, password: str) -> None:
    """An `xfreerdp` first on PATH that keeps a copy of what vx handed it and adds the
    password, which vx never sees."""
    real = subprocess.run(["sh", "-c", "command -v xfreerdp"], capture_output=True, text=True,
                          check=True).stdout.strip()
    bindir.mkdir()
    wrapper = bindir / "xfreerdp"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"printf '%s\\n' \"$@\" > '{record}/argv'\n"
        f"cp \"$1\" '{record}/copy.rdp'\n"
        f"exec timeout -k 5 40 '{real}' \"$@\" '/p:{password}' /cert:ignore +auth-only\n")
    wrapper.chmod(0o755)


@pytest.mark.parametrize("password,signed_in", [(RDP_PASSWORD, True), ("not-the-password", False)],
                         ids=["right-password", "wrong-password"])
def test_vx_starts_xfreerdp_on_its_file_and_ends_with_it(rdp, host_rdp, rdp_pair, tmp_path,
                                                          tmpdir_for_vx, password, signed_in):
    rdp.target(DESKTOP_ID, rdp_pair["shadow"].port)
    record = tmp_path / "record"
    record.mkdir()
    write_wrapper(tmp_path / "bin", record, password)
    env = {"DISPLAY": rdp_pair["display"], "WLOG_LEVEL": "ERROR",
           "PATH": f"{tmp_path / 'bin'}:{os.environ['PATH']}"}
    p = host_rdp("win-1", env=env)
    port = p.waiting()
    # vx ends when the client does, with nothing left behind.
    assert p.finish(timeout=60) == 0
    assert list(tmpdir_for_vx.iterdir()) == []

    argv = (record / "argv").read_text().splitlines()
    assert re.fullmatch(re.escape(str(tmpdir_for_vx)) + r"/vx-rdp-[^/]+/win-1\.rdp", argv[0]), argv
    copy = (record / "copy.rdp").read_bytes()
    assert copy == expected_rdp_file(port)
    assert password.encode() not in copy and b"password" not in copy.lower()
    assert all(password not in a for a in argv)
    lines = p.lines()
    assert WAITING.fullmatch(lines[0]), lines
    assert not any(line.startswith("Open ") for line in lines), lines
    exited = [line for line in lines if line.startswith("vx: the RDP client exited: ")]
    assert len(exited) == (0 if signed_in else 1), lines
