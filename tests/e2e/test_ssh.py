"""vx ssh and vx ssh-proxy against a real sshd, through the dev service's
tunnel and through `vx forward`."""
import hashlib
import os
import subprocess
import time

import pytest

from sshfix import (LONG_TOKEN, any_route, forwarder, free_port, known_host_keys,  # noqa: F401
                    shared_dir, sshd, start_forwarder, stop, workspace)

SSH_TIMEOUT = 60


def sha256(path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def closed_tunnel(service) -> dict:
    """The one tunnel record, once the service has finished closing it."""
    deadline = time.monotonic() + 5
    while (t := service.tunnels()[0])["closed_at"] is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return t


@pytest.mark.parametrize("args,status,stdout", [
    (["--", "echo", "hello"], 0, "hello\n"),
    (["exit 7"], 7, ""),                                          # status passed on
    (["--", "-o", "LogLevel=ERROR", "--", "echo", "a b"], 0, "a b\n"),  # a later -- reaches ssh
])
def test_ssh_runs_remote_command(vx, service, any_route, args, status, stdout):
    name = any_route[:-1]  # a unique prefix resolves
    r = vx.run("ssh", name, *args, timeout=SSH_TIMEOUT)
    assert (r.returncode, r.stdout) == (status, stdout), r.stderr
    if any_route == "gpu-1":
        # One tunnel per connection, opened with the token and a proof the service accepted.
        tunnels = service.requests(path="/tunnel/ssh/gpu-1")
        assert len(tunnels) == 1
        assert tunnels[0]["proof"]["ok"] is True
        # ... relayed by the service to `vx forward`, not to sshd itself, and
        # ended by vx with a closing handshake before it exited.
        t = closed_tunnel(service)
        assert t["target"].startswith("ws://") and t["bytes_up"] > 0 and t["bytes_down"] > 0, t
        assert (t["ended_by"], t["close_code"]) == ("client close", 1000), t


def test_relay_outliving_ssh_is_ended_and_vx_returns(vx, service, any_route):
    # `ssh -f` goes to the background once logged in: the foreground ssh exits
    # while its connection, and so vx's relay, is still in use. vx waits a
    # moment, drops that tunnel, joins the relay and returns ssh's status.
    name = any_route[:-1]
    r = vx.run("ssh", name, "--", "-f", "sleep 30", timeout=SSH_TIMEOUT)
    assert r.returncode == 0, r.stderr
    if any_route == "gpu-1":
        assert closed_tunnel(service)["closed_at"] is not None


def test_key_registered_once_and_host_key_kept_under_workspace_name(vx, service, sshd, workspace):
    for _ in range(2):
        r = vx.run("ssh", workspace, "true", timeout=SSH_TIMEOUT)
        assert r.returncode == 0, r.stderr
    # The second run finds the fingerprint in the service's list and posts nothing.
    posts = service.requests(path="/api/vx/ssh-keys", method="POST")
    assert len(posts) == 1
    pub = (vx.config_dir / "id_ed25519.pub").read_text().split()
    assert posts[0]["json"] == {"name": posts[0]["json"]["name"], "public_key": " ".join(pub)}
    assert posts[0]["json"]["name"].startswith("vx@")

    host_pub = " ".join(sshd.host_key.with_suffix(".pub").read_text().split()[:2])
    assert known_host_keys(vx.config_dir / "known_hosts", "gpu-1") == [host_pub]

    # A different key under the same name is refused, whatever the port.
    other = vx.home / "other_host_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)], check=True)
    fake = other.with_suffix(".pub").read_text().split()
    (vx.config_dir / "known_hosts").write_text(f"gpu-1 {fake[0]} {fake[1]}\n")
    r = vx.run("ssh", workspace, "echo", "should-not-run", timeout=SSH_TIMEOUT)
    assert r.returncode == 255
    assert "should-not-run" not in r.stdout
    assert "REMOTE HOST IDENTIFICATION HAS CHANGED" in r.stderr


def test_host_key_pinned_in_a_config_dir_with_a_space(vx, service, sshd, workspace, tmp_path):
    # ssh reads the -o value as a configuration line: unquoted, "kh dir/known_hosts"
    # became two files, and the key went to "kh".
    config = tmp_path / "kh dir"
    config.mkdir(mode=0o700)
    (config / "token").write_text((vx.config_dir / "token").read_text())
    for _ in range(2):  # the second run checks against the pinned key
        r = vx.run("ssh", workspace, "true", env={"VX_CONFIG_DIR": str(config)},
                   timeout=SSH_TIMEOUT)
        assert r.returncode == 0, r.stderr
    host_pub = " ".join(sshd.host_key.with_suffix(".pub").read_text().split()[:2])
    assert known_host_keys(config / "known_hosts", "gpu-1") == [host_pub]
    assert not (tmp_path / "kh").exists()


def test_missing_ssh_client(vx, service, workspace):
    r = vx.run("ssh", workspace, env={"PATH": "/nonexistent"})
    assert r.returncode == 1
    assert r.stderr == ('vx: ssh: program "ssh" not found on PATH '
                        "(is the OpenSSH client installed?)\n")


def test_tunnel_failure_closes_only_that_connection(vx, service):
    # The workspace's tunnel URL points at a port where nothing listens.
    dead = free_port()
    service.seed_workspaces([{"name": "w", "phase": "Active", "ssh_ready": True,
                              "ssh_url": f"ws://127.0.0.1:{dead}/tunnel/ssh/w"}])
    vx.login(exp_in=LONG_TOKEN)
    r = vx.run("ssh", "w", "-o", "ConnectTimeout=20", "true", timeout=SSH_TIMEOUT)
    assert r.returncode == 255
    assert r.stderr.startswith("vx: tunnel: "), r.stderr
    assert f"127.0.0.1:{dead}" in r.stderr.splitlines()[0]


@pytest.mark.parametrize("phase,ready,message", [
    ("Pending", False, "vx: w is still starting. `vx start w --wait` returns once it is up.\n"),
    ("Stopped", False, "vx: w is stopped. Run `vx start w --wait`, then `vx ssh w`.\n"),
    ("Failed", False, "vx: workspace \"w\" isn't ready for SSH yet (status: Failed)\n"),
])
def test_ssh_refuses_workspace_that_is_not_ready(vx, service, phase, ready, message):
    service.seed_workspaces([{"name": "w", "phase": phase, "ssh_ready": ready}])
    vx.login(exp_in=LONG_TOKEN)
    r = vx.run("ssh", "w")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)
    assert service.requests(path="/api/vx/ssh-keys") == []


def test_ssh_readiness_is_decided_by_ssh_ready_alone(vx, service, sshd):
    service.seed_workspaces([{"name": "w", "phase": "Stopped", "ssh_ready": True,
                              "ssh_target": f"127.0.0.1:{sshd.port}"}])
    vx.login(exp_in=LONG_TOKEN)
    r = vx.run("ssh", "w", "-o", "BatchMode=yes", "true", timeout=SSH_TIMEOUT)
    # The key is not in this test's authorized_keys: sshd refuses it, which
    # shows the connection went ahead.
    assert r.returncode == 255
    assert "Permission denied" in r.stderr
    assert len(service.requests(path="/tunnel/ssh/w")) == 1


@pytest.mark.parametrize("args,message", [
    (["ssh"], "vx: usage: vx ssh <workspace> [-- ssh args...]\n"),
    (["ssh-proxy"], "vx: usage: vx ssh-proxy <workspace|wss-url>\n"),
    (["ssh-proxy", "nourl"], "vx: workspace \"nourl\" has no SSH URL yet\n"),
    (["ssh-proxy", "http://"], "vx: bad tunnel URL \"http://\": missing host in \"http://\"\n"),
    (["ssh-proxy", "FTP://h"], "vx: no workspace named \"FTP://h\" (try `vx ls`)\n"),
    (["ssh-proxy", "missing"], "vx: no workspace named \"missing\" (try `vx ls`)\n"),
])
def test_usage_and_lookup_errors(vx, service, args, message):
    service.seed_workspaces([{"name": "nourl", "phase": "Active", "ssh_url": ""}])
    vx.login(exp_in=LONG_TOKEN)
    r = vx.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)


def test_ssh_proxy_without_token(vx, service):
    r = vx.run("ssh-proxy", "wss://127.0.0.1:1/tunnel/ssh/x")
    assert (r.returncode, r.stderr) == (1, "vx: not logged in - run `vx login` first\n")


def test_ssh_proxy_tunnel_refused(vx, service):
    service.seed_workspaces([{"name": "w", "phase": "Active", "ssh_target": "127.0.0.1:1"}])
    vx.login(exp_in=LONG_TOKEN)
    service.fail("GET", "/tunnel/ssh/w", 503, times=None)
    r = vx.run("ssh-proxy", "w")
    assert r.returncode == 1
    assert r.stderr.startswith("vx: tunnel: ") and "503" in r.stderr, r.stderr


def test_forwarder_failure_reaches_the_client_through_the_service(vx, service, vx_bin):
    # The service relays to a forwarder whose own target is down: the forwarder
    # closes with 1011 "dial target", the service passes that on, the client fails
    # and says why (ssh alone would only report a closed connection).
    proc, fwd = start_forwarder(vx_bin, free_port())
    try:
        service.seed_workspaces([{"name": "w", "phase": "Active", "ssh_target": f"ws://{fwd}/"}])
        vx.login(exp_in=LONG_TOKEN)
        # Standard input stays open: the bridge ends because the tunnel does.
        bridge = subprocess.Popen([str(vx_bin), "ssh-proxy", "w"], env=vx.base_env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            bridge.wait(20)
            out, err = bridge.stdout.read(), bridge.stderr.read()
        finally:
            stop(bridge)
            for pipe in (bridge.stdin, bridge.stdout, bridge.stderr):
                pipe.close()
    finally:
        stop(proc)
    assert (bridge.returncode, out, err) == (1, b"", b"vx: the tunnel was closed: dial target (1011)\n")
    t = closed_tunnel(service)
    assert (t["target_close"], t["close_code"]) == ([1011, "dial target"], 1011), t


def test_openssh_tools_by_name_after_install_config(vx, service, sshd, any_route, shared_dir):
    """Plain ssh, scp and rsync reach the workspace through the generated
    config and `vx ssh-proxy`; the bytes arrive intact."""
    r = vx.run("install-config")
    assert r.returncode == 0, r.stderr
    env = vx.base_env()
    ssh_opts = ["-F", str(vx.home / ".ssh" / "config"), "-o", "BatchMode=yes"]

    r = subprocess.run(["ssh", *ssh_opts, any_route, "echo", "by-name"], env=env,
                       capture_output=True, text=True, timeout=SSH_TIMEOUT)
    assert (r.returncode, r.stdout) == (0, "by-name\n"), r.stderr
    host_pub = " ".join(sshd.host_key.with_suffix(".pub").read_text().split()[:2])
    assert known_host_keys(vx.config_dir / "known_hosts", any_route) == [host_pub]

    src = vx.home / "payload.bin"
    src.write_bytes(os.urandom(20 << 20))
    want = sha256(src)

    up = shared_dir / "up.bin"
    r = subprocess.run(["scp", "-q", *ssh_opts, str(src), f"{any_route}:{up}"], env=env,
                       capture_output=True, text=True, timeout=SSH_TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert sha256(up) == want

    down = vx.home / "down.bin"
    r = subprocess.run(["rsync", "-e", " ".join(["ssh", *ssh_opts]), f"{any_route}:{up}", str(down)],
                       env=env, capture_output=True, text=True, timeout=SSH_TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert sha256(down) == want
    if any_route == "gpu-1":  # every connection went through its own tunnel
        assert len(service.requests(path="/tunnel/ssh/gpu-1")) == 3
