"""vx start and vx stop against the dev service: phases, waiting, time-out, usage."""
import pytest


@pytest.fixture
def ws(vx):
    vx.login(exp_in=None)  # no expiry claim, so no expiry warning on standard error
    return vx


def seed(vx, **spec):
    spec.setdefault("name", "gpu-1")
    vx.service.seed_workspaces([spec, {"name": "cpu-dev", "phase": "Stopped"}])


def actions(vx, name="gpu-1"):
    return [a["action"] for a in vx.service.workspace(name)["actions"]]


def posts(vx):
    return [r["path"] for r in vx.service.requests(method="POST")]


START_HINT = "Starting gpu-1. `vx ls` shows it Active when it is ready, or run `vx start gpu-1 --wait`.\n"


@pytest.mark.parametrize("phase,args,code,out,err,sent", [
    ("Stopped", [], 0, START_HINT, "", ["start"]),
    ("Starting", [], 0, START_HINT, "", []),
    ("", [], 0, START_HINT, "", []),
    ("Active", ["--wait"], 0, "gpu-1 is already running.\n", "", []),
    ("Failed", [], 1, "", "vx: gpu-1 is failing to start; open it in the web app to see why\n", []),
    ("Deleting", ["--wait"], 1, "", "vx: gpu-1 is being deleted\n", []),
])
def test_start_by_phase(ws, phase, args, code, out, err, sent):
    seed(ws, phase=phase, start_delay=60)
    r = ws.run("start", "gpu", *args)  # a unique prefix names gpu-1
    assert (r.returncode, r.stdout, r.stderr) == (code, out, err)
    assert actions(ws) == sent


@pytest.mark.parametrize("phase,code,out,err,sent", [
    ("Active", 0, "Stopped gpu-1. Its files stay on its volume; `vx start gpu-1` brings it back.\n", "", ["stop"]),
    ("Failed", 0, "Stopped gpu-1. Its files stay on its volume; `vx start gpu-1` brings it back.\n", "", ["stop"]),
    ("Starting", 0, "Stopped gpu-1. Its files stay on its volume; `vx start gpu-1` brings it back.\n", "", ["stop"]),
    ("Stopped", 0, "gpu-1 is already stopped.\n", "", []),
    ("Deleting", 1, "", "vx: gpu-1 is being deleted\n", []),
])
def test_stop_by_phase(ws, phase, code, out, err, sent):
    seed(ws, phase=phase)
    r = ws.run("stop", "gpu-1")
    assert (r.returncode, r.stdout, r.stderr) == (code, out, err)
    assert actions(ws) == sent


@pytest.mark.parametrize("fail_on_start,code,out,err", [
    (False, 0, "Starting gpu-1...\ngpu-1 is up.\n", ""),
    (True, 1, "Starting gpu-1...\n", "vx: gpu-1 failed to start; open it in the web app to see why\n"),
])
def test_start_wait(ws, fail_on_start, code, out, err):
    seed(ws, phase="Stopped", start_delay=0, fail_on_start=fail_on_start)
    r = ws.run("start", "gpu-1", "--wait")
    assert (r.returncode, r.stdout, r.stderr) == (code, out, err)
    assert actions(ws) == ["start"]


def test_start_wait_time_out(ws):
    # The first poll sees Starting; the deadline has passed by the second.
    seed(ws, phase="Stopped", start_delay=600)
    r = ws.run("start", "gpu-1", "--timeout", "1s")
    assert (r.returncode, r.stdout) == (1, "Starting gpu-1...\n")
    assert r.stderr == "vx: gpu-1 is not up after 1s; it is still starting, check `vx ls`\n"
    assert len(ws.service.requests(path="/api/vx/workspaces", method="GET")) == 3


def test_names_are_one_path_segment(ws):
    ws.service.seed_workspaces([{"name": "my ws/1", "phase": "Active"}])
    r = ws.run("stop", "my ws/1")
    assert r.returncode == 0, r.stderr
    assert [q["raw_path"] for q in ws.service.requests(method="POST")] == [
        "/api/vx/workspaces/my%20ws%2F1/stop"]


@pytest.mark.parametrize("cmd,args,err", [
    ("start", [], "usage: vx start <workspace> [--wait] [--timeout 15m]"),
    ("start", ["a", "b"], "usage: vx start <workspace> [--wait] [--timeout 15m]"),
    ("start", ["gpu-1", "--timeout"], "usage: vx start <workspace> [--wait] [--timeout 15m]"),
    ("start", ["gpu-1", "--timeout=5m"], "usage: vx start <workspace> [--wait] [--timeout 15m]"),
    ("start", ["gpu-1", "--timeout", "0s"], '--timeout wants a duration such as 10m, got "0s"'),
    ("start", ["gpu-1", "--timeout", "-1m"], '--timeout wants a duration such as 10m, got "-1m"'),
    ("start", ["gpu-1", "--timeout", "ten"], '--timeout wants a duration such as 10m, got "ten"'),
    ("stop", ["gpu-1", "--wait"], "usage: vx stop <workspace>"),
    ("stop", [], "usage: vx stop <workspace>"),
    ("stop", ["nope"], 'no workspace named "nope" (try `vx ls`)'),
])
def test_usage_and_lookup_errors(ws, cmd, args, err):
    seed(ws, phase="Stopped")
    r = ws.run(cmd, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"vx: {err}\n")
    assert posts(ws) == []


def test_not_logged_in(vx):
    r = vx.run("start", "gpu-1")
    assert (r.returncode, r.stderr) == (1, "vx: not logged in - run `vx login`\n")


def test_wait_shows_one_rewritten_line_on_a_terminal(ws):
    """With standard error on a terminal the wait shows the phase it sees on one
    line that it redraws, and erases it before the final line."""
    import os
    import pty
    import subprocess
    seed(ws, phase="Stopped", start_delay=2)
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(ws.bin), "start", "gpu-1", "--wait"], env=ws.base_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    out = proc.stdout.read().decode()
    proc.wait(timeout=30)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert (proc.returncode, out) == (0, "Starting gpu-1...\ngpu-1 is up.\n")
    err = seen.decode()
    assert err.startswith("\r\x1b[KWaiting for gpu-1: Starting (0s)")
    assert err.count("\r\x1b[KWaiting for gpu-1: Starting (") >= 2  # redrawn as time passes
    assert err.endswith("\r\x1b[K")
