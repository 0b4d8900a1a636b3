"""Text from the service on its way to a terminal: names, phases, the identity,
session identifiers and the sign-in link and code reach a terminal without
their control characters, while pipes and the machine formats get them as sent."""
import json
import os
import pty
import subprocess
import termios

import pytest

# OSC 52 writes the clipboard, ESC [2J clears the screen, CR goes back to
# overwrite the line, U+202E reverses the text after it.
HOSTILE = "\x1b]52;c;aGk=\x07\x1b[2J\r\u202e"
CONTROLS = ("\x1b", "\x07", "\r", "\u202e")
# What the cleaning leaves of it: ESC, BEL and the override go, CR becomes a space.
SHOWN = "]52;c;aGk=[2J"

WORKSPACES = [
    {"name": f"w{HOSTILE}1", "label": "", "phase": "Stopped", "start_delay": 60},
    {"name": f"x{HOSTILE}", "label": "", "phase": f"Pending{HOSTILE}"},
]
SESSION_ID = f"s{HOSTILE}1234"
LINK = f"file:///{HOSTILE}x"
CODE = f"AB{HOSTILE}CD"


@pytest.fixture
def hostile(vx, tmp_path):
    """A user, workspaces and a session whose texts carry escape sequences, and a
    device sign-in whose link and code do; a do-nothing browser opener on PATH."""
    vx.login(sub="mallory", name=f"Mallory{HOSTILE}", email=f"m{HOSTILE}@x",
             org=f"Acme{HOSTILE}", session_id=SESSION_ID)
    vx.service.seed_workspaces(WORKSPACES)
    vx.service.fail("POST", "/api/auth/device/start", 200, body={
        "device_code": "d1", "user_code": CODE, "verification_uri": LINK,
        "verification_uri_complete": "", "interval": 1, "expires_in": 600})
    vx.service.fail("POST", "/api/auth/device/token", 200, body={"status": "denied"}, times=None)
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name in ("xdg-open", "open"):
        (bindir / name).write_text("#!/bin/sh\nexit 0\n")
        (bindir / name).chmod(0o755)
    vx.env["PATH"] = f"{bindir}:{os.environ['PATH']}"
    return vx


def run_on_terminal(vx, *args):
    """Runs vx with standard output and standard error on one pseudo-terminal
    that shows the bytes as written (no carriage return added before a line
    feed). Returns the exit status and everything the terminal received."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc = subprocess.Popen([str(vx.bin), *args], env=vx.base_env(), stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO once every writer has closed the terminal
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return proc.wait(timeout=30), seen.decode()


def run_in_pipes(vx, *args):
    """Runs vx with standard output and standard error in pipes; bytes, untranslated."""
    r = subprocess.run([str(vx.bin), *args], env=vx.base_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


@pytest.mark.parametrize("args,code,shown", [
    (["status"], 0, [f"Logged in as Mallory{SHOWN} <m{SHOWN} @x>\n", f"Org:        Acme{SHOWN}\n"]),
    (["ls"], 0, [f"w{SHOWN} 1  ", f"Pending{SHOWN}\n"]),
    (["ls", "-o", "name"], 0, [f"w{SHOWN} 1\nx{SHOWN}\n"]),
    (["sessions"], 0, ["\ns]52;c; *  "]),
    (["sessions", "-o", "name"], 0, [f"s{SHOWN} 1234\n"]),
    (["start", "w"], 0, [f"Starting w{SHOWN} 1. `vx ls`", f"`vx start w{SHOWN} 1 --wait`.\n"]),
    (["stop", "x"], 0, [f"Stopped x{SHOWN}. Its files stay on its volume; `vx start x{SHOWN}`"]),
    # The wait line shows the name and the phase; the first poll is past the deadline.
    (["start", "x", "--timeout", "1s"], 1,
     [f"Waiting for x{SHOWN}: Pending{SHOWN} (0s)", f"vx: x{SHOWN} is not up after 1s"]),
    (["login"], 1, [f"\n  file:///{SHOWN} x\n", f"and enter the code:  AB{SHOWN} CD\n",
                    f'  (browser not opened: "file:///{SHOWN} x" is not an http or https link)\n']),
])
def test_no_control_character_from_the_service_reaches_a_terminal(hostile, args, code, shown):
    status, seen = run_on_terminal(hostile, *args)
    assert status == code, seen
    for text in shown:
        assert text in seen
    # vx's own redraw of the wait line is the only escape sequence allowed.
    rest = seen.replace("\r\x1b[K", "")
    assert [c for c in CONTROLS if c in rest] == [], repr(seen)


def test_off_a_terminal_names_and_machine_formats_stay_exact(hostile):
    names = [w["name"] for w in WORKSPACES]
    assert run_in_pipes(hostile, "ls", "-o", "name") == (0, "".join(n + "\n" for n in names), "")
    assert run_in_pipes(hostile, "sessions", "-o", "name") == (0, SESSION_ID + "\n", "")
    code, out, _ = run_in_pipes(hostile, "ls", "-o", "json")
    assert code == 0 and [(w["name"], w["phase"]) for w in json.loads(out)] == [
        (names[0], "Stopped"), (names[1], f"Pending{HOSTILE}")]
    code, out, _ = run_in_pipes(hostile, "sessions", "-o", "json")
    assert code == 0 and [s["id"] for s in json.loads(out)] == [SESSION_ID]
    # The table prints the name as sent when nobody sees it on a terminal...
    code, out, _ = run_in_pipes(hostile, "ls")
    assert code == 0 and f"\n{names[0]}  " in out
    # ...while sentences for people are clean wherever they go.
    for args in (["status"], ["start", "w"], ["sessions"]):
        code, out, err = run_in_pipes(hostile, *args)
        assert code == 0, err
        assert [c for c in CONTROLS if c in out + err] == [], (args, out)
