"""VX_DEBUG=1: the trace on standard error tells each request, answer, proxy
and tunnel, never a credential, and leaves standard output as it was."""
import re
import subprocess

from sshfix import LONG_TOKEN, stop

TOKEN_SECRET = "query-secret-7f3a"
USER_SECRET = "userinfo-secret-91c2"
PROXY_SECRET = "proxy-secret-5d08"

DEBUG = {"VX_DEBUG": "1"}


def debug_lines(stderr: str) -> list[str]:
    """The trace's lines, with the times taken shown as T."""
    return [re.sub(r"\b\d+ ms\b|\b\d+\.\d+ s\b", "T", l) for l in stderr.splitlines()
            if l.startswith("vx: debug: ")]


def assert_no_secret(text: str, secrets) -> None:
    for s in secrets:
        assert s and s not in text, f"{s!r} leaked into the trace:\n{text}"


def test_requests_are_traced_without_credentials_and_stdout_is_unchanged(vx, service):
    service.seed_workspaces([{"name": "gpu-1", "phase": "Active"}])
    token = vx.login(exp_in=LONG_TOKEN)
    # install-config makes the device key, so the requests carry a proof too.
    assert vx.run("install-config").returncode == 0
    service.clear_requests()

    plain = vx.run("ls", "-o", "json")
    traced = vx.run("ls", "-o", "json", env=DEBUG)
    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout)
    assert plain.stderr == ""
    lines = debug_lines(traced.stderr)
    assert len(lines) == len(traced.stderr.splitlines()), traced.stderr
    url = f"{service.url}/api/vx/workspaces"
    assert f"vx: debug: GET {url}" in lines
    assert "vx: debug:   > Authorization: [redacted]" in lines
    assert "vx: debug:   > VX-Proof: [redacted]" in lines
    assert "vx: debug:   no proxy" in lines
    assert "vx: debug:   < HTTP 200 (T)" in lines

    proofs = [r["headers"].get("VX-Proof") for r in service.requests()]
    assert len(proofs) == 2 and all(proofs)
    assert_no_secret(traced.stderr, [token, *proofs])


def test_proxy_credentials_stay_out_of_the_trace(vx, service):
    vx.login(exp_in=LONG_TOKEN)
    proxy = f"http://someone:{PROXY_SECRET}@127.0.0.1:1"
    r = vx.run("ls", env={**DEBUG, "HTTP_PROXY": proxy})
    assert r.returncode == 1
    assert "vx: debug:   proxy 127.0.0.1:1 with Proxy-Authorization: [redacted]" in r.stderr
    assert any(l.startswith("vx: debug:   failed after T: ") for l in debug_lines(r.stderr))
    assert_no_secret(r.stderr, [PROXY_SECRET])


def test_tunnel_dial_and_close_are_traced_without_credentials(vx, service, vx_bin):
    # The workspace's target refuses: the service closes the tunnel with its reason.
    service.seed_workspaces([{"name": "w", "phase": "Active", "ssh_target": "127.0.0.1:1"}])
    token = vx.login(exp_in=LONG_TOKEN)
    host = service.host_port
    url = f"ws://user:{USER_SECRET}@{host}/tunnel/ssh/w?sig={TOKEN_SECRET}&plain"
    # Standard input stays open: the bridge ends because the tunnel does.
    bridge = subprocess.Popen([str(vx_bin), "ssh-proxy", url], env={**vx.base_env(), **DEBUG},
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        bridge.wait(20)
        out, err = bridge.stdout.read(), bridge.stderr.read()
    finally:
        stop(bridge)
        for pipe in (bridge.stdin, bridge.stdout, bridge.stderr):
            pipe.close()
    assert out == ""
    shown = f"ws://[redacted]@{host}/tunnel/ssh/w?sig=[redacted]&[redacted]"
    assert debug_lines(err) == [f"vx: debug: websocket GET {shown}",
                     "vx: debug:   > Authorization: [redacted]",
                     "vx: debug:   no proxy",
                     "vx: debug:   < HTTP 101 (T)",
                     f"vx: debug: websocket {shown}: ended after T, "
                     "close 1011 \"dial target\" from the peer"], err
    assert err.endswith("vx: the tunnel was closed: dial target (1011)\n")
    assert_no_secret(err, [token, USER_SECRET, TOKEN_SECRET])
