"""vx host: the host list, the checks before a session, and terminal sessions run
through a real pseudo-terminal against the dev service's shell hosts."""

import json
import os
import random
import signal
import time

import pytest

from hostsvc import HostControl
from ptyvx import PtyVX

LONG_USAGE = ("vx: usage: vx host [ls] [-o json|yaml|name] | vx host [console] <name> | "
              "vx host rdp [--no-launch] <name>\n")


@pytest.fixture
def hosts(vx):
    vx.login()
    return HostControl(vx.service)


@pytest.fixture
def session(vx, hosts):
    """Starts `vx host ...` on a fresh pseudo-terminal; ends it after the test."""
    started = []

    def start(*args, rows=24, cols=80, env=None, **pty_options):
        full = vx.base_env()
        full.update(env or {})
        p = PtyVX([str(vx.bin), "host", *args], full, rows=rows, cols=cols, **pty_options)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


def test_list_table_and_formats(vx, hosts):
    r = vx.run("host")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "NAME   KIND     ADDRESS         LOGIN     CONSOLE  TAGS\n"
        "web    shell    10.20.0.11:22   dev       -        linux,prod\n"
        "web2   shell    10.20.0.12:22   dev       -        linux\n"
        "bmc-1  shell    10.20.1.5:22    root      yes      rack-a\n"
        "win-1  desktop  10.20.2.7:3389  CORP\\ann  -        windows\n")
    for args in (["ls"], ["list"]):
        assert vx.run("host", *args).stdout == r.stdout
    listed = json.loads(vx.run("host", "-o", "json").stdout)
    assert listed == hosts.hosts()
    assert vx.run("host", "ls", "-o", "name").stdout == "web\nweb2\nbmc-1\nwin-1\n"
    assert vx.run("host", "ls", "-o", "yaml").stdout.startswith("- id: 1\n  display_name: web\n")

    hosts.set_hosts([])
    r = vx.run("host")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "no hosts have been shared with you\n")
    assert vx.run("host", "-o", "json").stdout.strip() == "[]"


@pytest.mark.parametrize("args,err", [
    (["ls", "extra"], LONG_USAGE),
    (["web", "web2"], LONG_USAGE),
    (["console", "a", "b"], LONG_USAGE),
    (["web", "-o", "json"], "vx: usage: vx host [ls] -o json|yaml|name\n"),
    (["-o"], None),
    # The desktop form is handed on whole (its -o too); alone, rdp is a host name.
    (["rdp", "win-1", "-o", "json"], "vx: unknown flag \"-o\"; usage: vx host rdp [--no-launch] <name>\n"),
    (["rdp"], "vx: vx host needs a terminal (stdin is not a tty)\n"),
])
def test_argument_errors(vx, hosts, args, err):
    r = vx.run("host", *args)
    assert r.returncode == 1
    assert r.stdout == ""
    if err is not None:
        assert r.stderr == err
    assert hosts.sessions() == []


def test_checks_before_a_session(vx, hosts, session):
    # Not on a terminal: refused before any request.
    vx.service.clear_requests()
    r = vx.run("host", "web")
    assert (r.returncode, r.stderr) == (1, "vx host needs a terminal (stdin is not a tty)\n".join(["vx: ", ""]))
    assert vx.service.requests() == []

    for name, err in [("we", 'vx: "we" matches web, web2\n'),
                      ("Web", 'vx: no host named "Web" - run `vx host` to list them\n')]:
        p = session(name)
        assert p.finish() == 1
        assert p.err == err

    p = session("win-1")
    assert p.finish() == 1
    assert p.err == "vx: win-1 is a Windows desktop - run `vx host rdp win-1`\n"

    hosts.configure(reauth=True, reauth_message="sign in again to reach this host")
    p = session("console", "bmc")
    assert p.finish() == 1
    assert p.err == ("vx: sign in again to reach this host\n"
                     "     then run: vx host console bmc\n")
    hosts.configure(reauth=False)

    (vx.config_dir / "token").unlink()
    p = session("web")
    assert p.finish() == 1
    assert p.err == "vx: not logged in - run `vx login` first\n"
    assert p.mode_after == p.mode_before


def test_shell_session_types_resizes_and_exits_with_the_remote_status(vx, hosts, session):
    p = session("web", rows=33, cols=101)
    p.expect_err("connected to dev@10.20.0.11\r\n")
    p.expect(b"$ ")
    assert hosts.session()["requested"] == {"cols": 101, "rows": 33}
    p.type("echo hi$((40+2)); stty size\r")
    p.expect(b"hi42\r\n33 101\r\n")
    # Ctrl+C is a byte for the remote shell, not the end of vx.
    p.type("sleep 30\r")
    time.sleep(0.3)
    p.type(b"\x03")
    p.expect(b"$ ", count=3)
    assert p.proc.poll() is None
    p.resize(40, 120)
    hosts.wait(lambda s: s["size"] == {"cols": 120, "rows": 40})
    p.type("stty size; exit 130\r")
    p.expect(b"40 120\r\n")
    assert p.finish() == 130
    assert p.err == "connected to dev@10.20.0.11\r\n"
    assert p.mode_after == p.mode_before
    assert p.out == hosts.output()


def test_console_greeting(vx, hosts, session):
    p = session("console", "bmc-1")
    p.expect_err("serial console of bmc-1 (Ctrl+\\ to leave)\r\n")
    p.expect(b"$ ")
    p.type("exit\r")
    assert p.finish() == 0
    assert hosts.session()["kind"] == "console"


@pytest.mark.parametrize("act,status,text", [
    (lambda h: h.error(reason="idle", message="ignored", code=1000), 1,
     "closed after a period without input"),
    (lambda h: h.error(reason="quota", message="over quota"), 1, "over quota"),
    (lambda h: h.close(4403), 1, "access to this host was removed"),
    (lambda h: h.close(4404), 1, "session ended"),
    (lambda h: h.close(4409), 1, "opened in another window"),
])
def test_endings_from_the_service(vx, hosts, session, act, status, text):
    p = session("web")
    p.expect(b"$ ")
    act(hosts)
    assert p.finish() == status
    assert p.err.endswith(f"vx: session ended: {text}\n")
    assert p.mode_after == p.mode_before


def test_outside_request_to_end_restores_the_terminal(vx, hosts, session):
    p = session("web")
    p.expect(b"$ ")
    p.proc.send_signal(signal.SIGTERM)
    assert p.finish() == 128 + signal.SIGTERM
    assert p.mode_after == p.mode_before


def test_output_survives_many_cuts_once_each_and_in_order(vx, hosts, session):
    """100 cuts at random moments while output streams: what reaches the terminal
    is the shell's output byte for byte, nothing lost and nothing twice."""
    p = session("web")
    p.expect(b"$ ")
    done = b"\r\nDONE\r\n"
    # A steady stream that leaves the machine time to run the cuts.
    stream = "seq 1 40000 | while read x; do echo $x; done; echo DONE"
    p.type(stream + "\r")
    runs, cuts = 1, 0
    rng = random.Random(7)
    while cuts < 100:
        time.sleep(rng.uniform(0.0, 0.03))
        if hosts.cut():
            cuts += 1
            hosts.wait(lambda s: s["attached"])
        if p.count(done) >= runs:
            # Typed on the service's side: keystrokes between connections are
            # dropped by design, and the stream must go on until the last cut.
            hosts.type(stream + "\n")
            runs += 1
    p.expect(done, timeout=60, count=runs)
    p.type("exit\r")
    assert p.finish(timeout=60) == 0
    print(f"cuts survived: {cuts}")
    assert p.out == hosts.output()
    assert p.err.count("[vx: connection lost, reconnecting]") == cuts
    assert p.err.count("[vx: reconnected]") == cuts


def test_reset_when_the_gap_was_not_kept(vx, hosts, session):
    hosts.configure(buffer=4096)
    p = session("web")
    p.expect(b"$ ")
    hosts.cut(pause=1.0)
    hosts.type("seq 1 5000; echo AFTER\n")
    hosts.wait_output(b"\r\nAFTER\r\n")
    p.expect_err("[vx: output during the gap was not kept]")
    p.type("stty size\r")
    p.expect(b"24 80\r\n")
    p.type("exit\r")
    assert p.finish() == 0
    rec = hosts.session()
    assert rec["resumes"], rec
    # Two size frames after the reset: one row short, then the real size.
    assert rec["resizes"][-2:] == [[80, 23], [80, 24]]


def test_lost_connection_without_grace_ends_the_session(vx, hosts, session):
    hosts.configure(graceMs=0)
    p = session("web")
    p.expect(b"$ ")
    hosts.cut()
    assert p.finish() == 1
    assert "vx: session ended: " in p.err
    assert "reconnecting" not in p.err
    assert p.mode_after == p.mode_before


# --- the local side failing under the session --------------------------------------

def test_output_to_a_reader_that_went_away_ends_the_session_and_restores_the_terminal(
        vx, hosts, session):
    """`vx host web | tee log` with tee gone: vx once died of SIGPIPE and left the
    terminal raw."""
    r, w = os.pipe()
    os.close(r)
    p = session("web", stdout=w)
    os.close(w)
    assert p.finish() == 1
    assert p.err == "connected to dev@10.20.0.11\r\nvx: session ended: write: Broken pipe\n"
    assert p.mode_after == p.mode_before


def test_terminal_left_non_blocking_waits_for_input_and_for_room(vx, hosts, session):
    """With O_NONBLOCK on the terminal the session once ended at once (status 0, no
    message), and a burst of output with "write: Resource temporarily unavailable"."""
    p = session("web", nonblocking=True)
    p.expect(b"$ ")
    p.type("seq 1 40000; echo END\r")
    p.expect(b"\r\n40000\r\nEND\r\n", timeout=60)
    p.type("exit 3\r")
    assert p.finish(timeout=60) == 3
    assert p.err == "connected to dev@10.20.0.11\r\n"
    assert p.mode_after == p.mode_before
    assert p.out == hosts.output()
