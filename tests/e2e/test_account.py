"""Sign-in, status, logout, signed-in devices and the expiry warning, run as the
real vx binary against the dev service."""
import hashlib
import json
import os
import socket
import stat
import subprocess
import time

import pytest

from devsvc import DevService, new_device_key, public_key_line

PROMPT_COMPLETE = ("\nTo authorize this machine, open:\n  {link}\n\n"
                   "The code is already in that link. To type it by hand:  {code}\n\n")
PROMPT_PLAIN = "\nTo authorize this machine, open:\n  {link}\n\nand enter the code:  {code}\n\n"


def start_login(vx, *args, env=None):
    """Runs `vx login` in the background, so the test can decide the sign-in."""
    full = vx.base_env()
    full.update(env or {})
    return subprocess.Popen([str(vx.bin), "login", *args], env=full, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, timeout=30):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def write_key(vx):
    """A device key pair in the config directory; returns the public line."""
    key = new_device_key()
    line = public_key_line(key, "vx@test")
    vx.config_dir.mkdir(parents=True, exist_ok=True)
    (vx.config_dir / "id_ed25519").write_text("private key stand-in\n")
    (vx.config_dir / "id_ed25519.pub").write_text(line + "\n")
    return line


def seed_old_login(vx):
    vx.config_dir.mkdir(parents=True, exist_ok=True)
    (vx.config_dir / "token").write_text("old-token")
    (vx.config_dir / "api").write_text("http://old.example")


# --- vx login: device flow ---------------------------------------------------

def test_login_approved_stores_token_and_api(vx):
    proc = start_login(vx, "--no-browser", "--api", vx.service.url + "/")
    decided = vx.service.approve(email="a@x", name="Alice")
    code, out, err = finish(proc)
    assert (code, out) == (0, ""), err
    attempt = vx.service.device_attempts()[-1]
    link = attempt.get("verification_uri_complete") or err.split("\n")[2].strip()
    assert err == (PROMPT_COMPLETE.format(link=link, code=attempt["user_code"])
                   + "  (browser not opened: --no-browser)\n"
                   + "Waiting for approval...\n"
                   + "Logged in. Try:  vx ls\n")
    token = (vx.config_dir / "token").read_text()
    assert token in {s["token"] for s in vx.service.sessions()}
    assert "\n" not in token and token not in out + err
    assert (vx.config_dir / "api").read_text() == vx.service.url
    assert mode(vx.config_dir) == 0o700
    assert mode(vx.config_dir / "token") == mode(vx.config_dir / "api") == 0o600
    polls = vx.service.requests(path="/api/auth/device/token")
    assert polls and all(p["json"]["device_code"] == attempt["device_code"] for p in polls)
    assert decided is not None
    # The stored api file is what later commands use without VX_API_URL.
    r = vx.run("ls", unset=("VX_API_URL",))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("key_blocked", [False, True])
def test_login_polls_carry_a_fresh_key_proof(vx, key_blocked):
    if key_blocked:  # a directory where the key file belongs: no key can be made
        (vx.config_dir / "id_ed25519").mkdir(parents=True)
    proc = start_login(vx, "--no-browser")
    vx.service.wait_requests(path="/api/auth/device/token", count=2)
    vx.service.approve()
    code, _, err = finish(proc)
    assert code == 0, err
    polls = vx.service.requests(path="/api/auth/device/token")
    if key_blocked:
        assert "\nvx: could not prepare the local key: " in err
        assert [sorted(p["json"]) for p in polls] == [["device_code"]] * len(polls)
    else:
        assert "could not prepare" not in err
        assert (vx.config_dir / "id_ed25519.pub").exists()
        assert all(p["key_proof"]["ok"] for p in polls), polls
        proofs = [p["json"]["key_proof"] for p in polls]
        assert len(set(proofs)) == len(proofs)


@pytest.mark.parametrize("outcome,message", [
    ("deny", "vx: login was denied\n"),
    ("expire", "vx: login expired - run `vx login` again\n"),
    ("consumed", "vx: login expired - run `vx login` again\n"),
    ("timeout", "vx: login timed out - run `vx login` again\n"),
])
def test_login_failures_keep_the_previous_login(vx, outcome, message):
    seed_old_login(vx)
    if outcome == "timeout":  # the service keeps saying "pending"; the client's deadline ends it
        vx.service.device_config(expires_in=1)
        vx.service.fail("POST", "/api/auth/device/token", 200, body={"status": "pending"},
                        times=None)
    if outcome == "consumed":  # a 4xx answer that carries a status word is acted on
        vx.service.fail("POST", "/api/auth/device/token", 400, body={"status": "consumed"})
    proc = start_login(vx, "--no-browser")
    if outcome in ("deny", "expire"):
        getattr(vx.service, outcome)()
    code, out, err = finish(proc)
    assert (code, out) == (1, "")
    assert err.endswith("Waiting for approval...\n" + message)
    assert (vx.config_dir / "token").read_text() == "old-token"
    assert (vx.config_dir / "api").read_text() == "http://old.example"


def test_login_rides_out_transport_errors_and_server_errors(vx):
    vx.service.fail("POST", "/api/auth/device/token", 503, times=2)
    vx.service.fail("POST", "/api/auth/device/token", 200, raw="not json", times=1)
    vx.service.fail("POST", "/api/auth/device/token", 404, body={"error": "x"}, times=1)
    proc = start_login(vx, "--no-browser")
    vx.service.wait_requests(path="/api/auth/device/token", count=4, timeout=20)
    vx.service.approve()
    code, _, err = finish(proc)
    assert code == 0, err
    assert err.endswith("Waiting for approval...\nLogged in. Try:  vx ls\n")


def test_login_start_failures(vx):
    r = vx.run("login", "--no-browser", env={"VX_API_URL": closed_port_url()})
    assert r.returncode == 1 and r.stderr.startswith("vx: could not start login: ")
    vx.service.fail("POST", "/api/auth/device/start", 502)
    r = vx.run("login", "--no-browser")
    assert (r.returncode, r.stderr) == (1, "vx: could not start login: server error 502\n")
    vx.service.fail("POST", "/api/auth/device/start", 200, body={"user_code": "X"})
    r = vx.run("login", "--no-browser")
    assert (r.returncode, r.stderr) == (
        1, f"vx: could not start login: empty response from {vx.service.url}\n")
    assert not (vx.config_dir / "token").exists()


@pytest.mark.parametrize("args", [
    ["--api"], ["--api=http://x"], ["extra"], ["--no-browser", "--api"], ["-h2"],
])
def test_login_usage(vx, args):
    r = vx.run("login", *args)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", "vx: usage: vx login [--api URL] [--no-browser] | vx login --service [--api URL]\n")
    assert vx.service.requests() == []


@pytest.fixture
def fake_opener(tmp_path):
    """An xdg-open (and open) on PATH that records its arguments."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    record = tmp_path / "opened"
    for name in ("xdg-open", "open"):
        script = bindir / name
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{record}.tmp" && mv "{record}.tmp" "{record}"\n')
        script.chmod(0o755)
    return {"PATH": f"{bindir}:{os.environ['PATH']}"}, record


def test_login_opens_the_browser_with_the_link(vx, fake_opener):
    env, record = fake_opener
    vx.service.device_config(auto_approve=True, empty_complete=True)
    r = vx.run("login", env=env)
    assert r.returncode == 0, r.stderr
    attempt = vx.service.device_attempts()[-1]
    link = r.stderr.split("\n")[2].strip()
    assert "user_code" not in link
    assert r.stderr.startswith(PROMPT_PLAIN.format(link=link, code=attempt["user_code"])
                               + "Opening your browser...\nWaiting for approval...\n")
    for _ in range(100):
        if record.exists():
            break
        time.sleep(0.05)
    assert record.read_text() == link + "\n"


@pytest.mark.parametrize("args,env,reason", [
    ([], {"SSH_TTY": "/dev/pts/3"}, "remote session"),
    ([], {"SSH_CONNECTION": "10.0.0.1 5 10.0.0.2 22"}, "remote session"),
    (["--no-browser"], {"SSH_TTY": "/dev/pts/3"}, "--no-browser"),
])
def test_login_leaves_the_browser_alone(vx, fake_opener, args, env, reason):
    path_env, record = fake_opener
    vx.service.device_config(auto_approve=True)
    r = vx.run("login", *args, env={**path_env, **env})
    assert r.returncode == 0, r.stderr
    assert f"\n  (browser not opened: {reason})\nWaiting for approval...\n" in r.stderr
    time.sleep(0.2)
    assert not record.exists()


def test_login_reports_a_browser_that_cannot_start(vx, tmp_path):
    vx.service.device_config(auto_approve=True)
    r = vx.run("login", env={"PATH": str(tmp_path)})  # no opener anywhere
    assert r.returncode == 0, r.stderr
    assert "\n  (could not open a browser: " in r.stderr


@pytest.fixture
def reporting_opener(tmp_path):
    """An xdg-open (and open) on PATH that reports on the standard error it
    inherits from vx. vx's standard error ends only when the opener has ended
    too, so a run's captured standard error shows every opener it started."""
    bindir = tmp_path / "reporting-bin"
    bindir.mkdir()
    for name in ("xdg-open", "open"):
        script = bindir / name
        script.write_text('#!/bin/sh\nprintf "opener got: %s\\n" "$*" >&2\n')
        script.chmod(0o755)
    return {"PATH": f"{bindir}:{os.environ['PATH']}"}


@pytest.mark.parametrize("link,shown", [
    ("file:///etc/passwd", '"file:///etc/passwd"'),
    ("C:\\Windows\\system32\\calc.exe", '"C:\\\\Windows\\\\system32\\\\calc.exe"'),
    ("-x", '"-x"'),
    ("javascript:alert(document.cookie)", '"javascript:alert(document.cookie)"'),
    ("https://", '"https://"'),
    ("https:///etc/passwd", '"https:///etc/passwd"'),
    ("https://example.com/device\n--help", '"https://example.com/device --help"'),
    ("HTTPS://Example.com/device?code=AB-CD", None),  # a web link, scheme in capitals
])
def test_login_opens_only_web_links(vx, reporting_opener, link, shown):
    vx.service.fail("POST", "/api/auth/device/start", 200, body={
        "device_code": "d1", "user_code": "AB-CD", "verification_uri": "https://example.com/device",
        "verification_uri_complete": link, "interval": 1, "expires_in": 600})
    vx.service.fail("POST", "/api/auth/device/token", 200, body={"status": "denied"}, times=None)
    r = subprocess.run([str(vx.bin), "login"], env={**vx.base_env(), **reporting_opener},
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    err = r.stderr.decode()
    if shown is None:
        browser = "Opening your browser...\n"
        opened = f"opener got: {link}\n"
        assert err.count(opened) == 1, err
        err = err.replace(opened, "")
    else:
        browser = f"  (browser not opened: {shown} is not an http or https link)\n"
    assert (r.returncode, err) == (1, PROMPT_COMPLETE.format(link=link, code="AB-CD") + browser
                                   + "Waiting for approval...\nvx: login was denied\n")


def test_demo_service_signs_in_by_itself(vx_bin, tmp_path):
    with DevService.start(demo=True) as demo:
        env = demo.client_env(config_dir=tmp_path / "cfg")
        r = subprocess.run([str(vx_bin), "login", "--no-browser"], env=env, capture_output=True,
                           text=True, timeout=30, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        assert r.stderr.endswith("Logged in. Try:  vx ls\n")
        r = subprocess.run([str(vx_bin), "ls", "-o", "name"], env=env, capture_output=True,
                           text=True, timeout=30)
        assert r.stdout.split() == ["gpu-1", "gpu-12", "cpu-dev"]


# --- vx login --service ------------------------------------------------------------

def test_service_login(vx):
    vx.service.set_service_credentials("ci", "s3cret", sub="robot")
    r = vx.run("login", "--service", "--no-browser",
               env={"VX_CLIENT_ID": " ci ", "VX_CLIENT_SECRET": "s3cret\n"})
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "", "Service identity authenticated. Try:  vx host\n")
    token = (vx.config_dir / "token").read_text()
    assert vx.service.api("GET", "/api/vx/whoami", token=token)[0] == 200
    assert mode(vx.config_dir / "token") == 0o600


@pytest.mark.parametrize("env,inject,message", [
    ({"VX_CLIENT_ID": "ci"}, None,
     "service login needs VX_CLIENT_ID and VX_CLIENT_SECRET in the environment"),
    ({"VX_CLIENT_ID": "ci", "VX_CLIENT_SECRET": "  "}, None,
     "service login needs VX_CLIENT_ID and VX_CLIENT_SECRET in the environment"),
    ({"VX_CLIENT_ID": "ci", "VX_CLIENT_SECRET": "wrong"}, None,
     "service login failed: invalid client credentials"),
    ({"VX_CLIENT_ID": "ci", "VX_CLIENT_SECRET": "s3cret"}, 502,
     "service login failed: server error 502"),
])
def test_service_login_failures(vx, env, inject, message):
    seed_old_login(vx)
    vx.service.set_service_credentials("ci", "s3cret")
    if inject:
        vx.service.fail("POST", "/api/auth/service/token", inject)
    r = vx.run("login", "--service", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"vx: {message}\n")
    assert (vx.config_dir / "token").read_text() == "old-token"


# --- vx status ----------------------------------------------------------------

def version_text(vx):
    return vx.run("version").stdout.split()[1]


def test_status_report(vx):
    vx.login(sub="alice", email="a@x", name="Alice", org="Acme", exp_in=3600)
    r = vx.run("status")
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.splitlines()
    assert lines[0] == "Logged in as Alice <a@x>"
    assert lines[1] == "Org:        Acme"
    assert lines[2] == f"API:        {vx.service.url}"
    assert lines[3].startswith("Token:      expires in 60 minutes (") and lines[3].endswith(")")
    assert lines[4] == "SSH key:    none yet (created on first `vx ssh`)"
    assert lines[5] == f"Version:    {version_text(vx)}"
    assert len(lines) == 6


@pytest.mark.parametrize("content,line", [
    (None, "Not logged in. Run `vx login`.\n"),
    ("", "Not logged in. Run `vx login`.\n"),
    ("garbage", "Stored token is unreadable (malformed token). Run `vx login`.\n"),
    ("a.b=.c", "Stored token is unreadable (malformed token payload). Run `vx login`.\n"),
])
def test_status_without_a_usable_token(vx, content, line):
    if content is not None:
        vx.config_dir.mkdir(parents=True)
        (vx.config_dir / "token").write_text(content)
    r = vx.run("status")
    assert (r.returncode, r.stdout, r.stderr) == (1, line, "")
    assert vx.service.requests() == []


def test_status_expired_token_makes_no_call(vx):
    write_key(vx)
    vx.login(sub="alice", exp_in=-3 * 3600)
    r = vx.run("status")
    lines = r.stdout.splitlines()
    assert r.returncode == 1
    assert lines[0] == "Session expired. Run `vx login`."
    assert lines[2].startswith("Token:      expired 3 hours ago (")
    assert lines[2].endswith(") - run `vx login`")
    assert lines[3].startswith("SSH key:    SHA256:") and lines[3].endswith(" (registration unknown)")
    assert vx.service.requests() == []


def test_status_no_expiry_claim_and_revoked_token(vx):
    token = vx.login(sub="alice", email="a@x", exp_in=None)
    r = vx.run("status")
    assert r.returncode == 0
    assert r.stdout.splitlines()[0] == "Logged in as a@x"
    assert "Token:      no expiry claim\n" in r.stdout
    vx.service.revoke(token=token)
    r = vx.run("status")
    assert r.returncode == 1
    assert r.stdout.splitlines()[0] == "Token rejected by the server. Run `vx login`."


@pytest.mark.parametrize("sub,shown", [("alice", "alice"), (1000000, "1e+06"), (42, "42"),
                                       (None, "<nil>")])
def test_status_service_down(vx, sub, shown):
    write_key(vx)
    vx.login(**({"sub": sub} if sub is not None else {}),
             extra_claims=None if sub is not None else {})
    if sub is None:  # a token whose payload has no "sub" at all
        (vx.config_dir / "token").write_text(
            "e30." + __import__("base64").urlsafe_b64encode(b'{"exp":0}').decode().rstrip("=") + ".x")
    down = closed_port_url()
    r = vx.run("status", "--api", "http://ignored", "--api", down)
    lines = r.stdout.splitlines()
    assert r.returncode == 0, r.stdout
    assert lines[0].startswith(f"Local token for user {shown}, unconfirmed: ")
    assert f"API:        {down}" in lines
    assert lines[-2].endswith(" (registration unknown)")


def test_status_key_states(vx):
    token = vx.login(sub="alice")
    vx.config_dir.joinpath("id_ed25519").write_text("x")
    assert "SSH key:    public half missing (rebuilt on first `vx ssh`)\n" in vx.run("status").stdout
    line = write_key(vx)
    r = vx.run("status")
    fp = r.stdout.split("SSH key:    ")[1].split(" ")[0]
    assert fp.startswith("SHA256:")
    assert f"SSH key:    {fp} (not registered - run `vx ssh <workspace>`)\n" in r.stdout
    status, _ = vx.service.api("POST", "/api/vx/ssh-keys", token=token,
                               body={"name": "t", "public_key": line})
    assert status < 300
    assert f"SSH key:    registered {fp}\n" in vx.run("status").stdout


def test_status_version_line(vx, vx_bin):
    vx.login()
    v = version_text(vx)
    digest = hashlib.sha256(vx_bin.read_bytes()).hexdigest()
    cases = [
        ({"api": vx.service.url, "latest": digest}, v + ", up to date"),
        ({"api": vx.service.url, "latest": "0" * 64, "latest_version": "999.0.0"},
         f"{v}, 999.0.0 is available (run `vx update`)"),
        ({"api": vx.service.url, "latest": "0" * 64, "latest_version": v},
         v + ", an update is available (run `vx update`)"),
        ({"api": "http://elsewhere", "latest": "0" * 64}, v),
        ({"api": vx.service.url, "latest": ""}, v),
    ]
    for state, want in cases:
        doc = {"checked": "2025-01-01T00:00:00Z", "current": "", **state}
        (vx.config_dir / "update.json").write_text(json.dumps(doc))
        assert f"Version:    {want}\n" in vx.run("status").stdout, state


@pytest.mark.parametrize("args", [["--api"], ["extra"], ["--api", "x", "--all"]])
def test_status_usage(vx, args):
    r = vx.run("status", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "vx: usage: vx status [--api URL]\n")


# --- expiry warning ---------------------------------------------------------------

@pytest.mark.parametrize("exp_in,hours,warning", [
    (2 * 3600 + 60, None, "vx: token expires in 2 hours. Run `vx login` to renew.\n"),
    (2 * 3600 + 60, "1", ""),
    (2 * 3600 + 60, "0", ""),
    (25 * 3600, None, ""),
    (25 * 3600, " 26 ", "vx: token expires in 25 hours. Run `vx login` to renew.\n"),
    (25 * 3600, "-3", ""),
    (None, "1000", ""),
])
def test_expiry_warning_before_ls(vx, exp_in, hours, warning):
    vx.login(exp_in=exp_in)
    env = {"VX_EXPIRY_WARN_HOURS": hours} if hours is not None else {}
    r = vx.run("ls", env=env)
    assert r.returncode == 0
    assert r.stderr == warning + "No workspaces yet. Start one in the web app first.\n"
    # Account commands never warn.
    assert vx.run("status", env=env).stderr == ""


def test_expired_token_warning_ignores_the_window(vx):
    vx.login(exp_in=-90)
    r = vx.run("ls", env={"VX_EXPIRY_WARN_HOURS": "0"})
    assert r.stderr.startswith("vx: token expired less than a minute ago. Run `vx login`.\n")


# --- vx logout ----------------------------------------------------------------

def populate(vx):
    write_key(vx)
    (vx.config_dir / "known_hosts").write_text("[gpu-1] ssh-ed25519 AAAA\n")
    (vx.config_dir / "kube").mkdir()
    (vx.config_dir / "kube" / "c1.json").write_text("{}")
    (vx.config_dir / "api").write_text(vx.service.url)
    (vx.config_dir / "update.json").write_text("{}")


def test_logout_revokes_then_removes(vx):
    token = vx.login()
    populate(vx)
    cfg = vx.config_dir
    r = vx.run("logout")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("Signed out. CLI tokens revoked on every device.\n"
                        f"  removed {cfg / 'token'}\n"
                        f"  removed {cfg / 'known_hosts'}\n"
                        "Kept your SSH key (`vx logout --all` removes it too).\n")
    assert sorted(p.name for p in cfg.iterdir()) == ["api", "id_ed25519", "id_ed25519.pub",
                                                     "update.json"]
    assert vx.service.api("GET", "/api/vx/whoami", token=token)[0] == 401
    assert vx.run("logout", "--all").stdout == "Not logged in.\n"
    assert (cfg / "id_ed25519").exists()


def test_logout_all_with_api_flag(vx):
    vx.login()
    populate(vx)
    cfg = vx.config_dir
    r = vx.run("logout", "--api", vx.service.url, "-a", unset=("VX_API_URL",))
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Signed out. CLI tokens revoked on every device.\n"
                        "Removed the local SSH key. It stays registered on your\n"
                        "account until you remove it in Settings.\n"
                        f"  removed {cfg / 'token'}\n"
                        f"  removed {cfg / 'known_hosts'}\n"
                        f"  removed {cfg / 'id_ed25519'}\n"
                        f"  removed {cfg / 'id_ed25519.pub'}\n")


def test_logout_rejected_token_cleans_up(vx):
    token = vx.login()
    vx.service.revoke(token=token)
    r = vx.run("logout", "--all")
    assert r.returncode == 0
    assert r.stdout == ("Token was already expired or revoked. Cleaning up locally.\n"
                        "Removed the local SSH key. It stays registered on your\n"
                        "account until you remove it in Settings.\n"
                        f"  removed {vx.config_dir / 'token'}\n")


@pytest.mark.parametrize("broken", ["down", "503"])
def test_logout_deletes_nothing_when_revocation_fails(vx, broken):
    vx.login()
    populate(vx)
    before = sorted(p.name for p in vx.config_dir.rglob("*"))
    env = {}
    if broken == "down":
        env["VX_API_URL"] = closed_port_url()
    else:
        vx.service.fail("POST", "/api/vx/logout", 503)
    r = vx.run("logout", "--all", env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("vx: could not revoke the token, so nothing was deleted: ")
    assert r.stderr.endswith(
        "\n  Your credential is unchanged. Try again, or delete "
        f"{vx.config_dir / 'token'} by hand\n"
        "  knowing that copies of it stay valid until it expires.\n")
    assert sorted(p.name for p in vx.config_dir.rglob("*")) == before


def test_logout_with_environment_token_only(vx):
    token = vx.service.issue_token()
    r = vx.run("logout", env={"VX_SERVICE_TOKEN": token})
    assert (r.returncode, r.stdout) == (0, "Signed out. CLI tokens revoked on every device.\n")


@pytest.mark.parametrize("args", [["--api"], ["--everything"], ["all"]])
def test_logout_usage(vx, args):
    vx.login()
    r = vx.run("logout", *args)
    assert (r.returncode, r.stderr) == (1, "vx: usage: vx logout [--all] [--api URL]\n")
    assert (vx.config_dir / "token").exists()


# --- vx sessions ----------------------------------------------------------------

@pytest.fixture
def devices(vx):
    """Three signed-in devices of one user; this machine holds the first."""
    svc = vx.service
    now = time.time()
    token = svc.issue_token(sub="alice", session_id="aaaa1111xyz", label="this laptop",
                            signed_in_at=now - 3 * 86400)
    vx.config_dir.mkdir(parents=True)
    (vx.config_dir / "token").write_text(token)
    svc.issue_token(sub="alice", session_id="aaaa2222xyz", label="ci\nrunner",
                    signed_in_at=now - 5 * 3600, last_used_at=now - 150, exp_in=3 * 86400)
    svc.issue_token(sub="alice", session_id="bbbb", label="", exp_in=-60,
                    signed_in_at=now - 600)
    return vx


def test_sessions_table(devices):
    r = devices.run("sessions")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "ID          DEVICE       SIGNED IN       LAST USED               EXPIRES\n"
        "aaaa1111 *  this laptop  3 days ago      less than a minute ago  in 60 minutes\n"
        "aaaa2222    ci runner    5 hours ago     3 minutes ago           in 3 days\n"
        "bbbb        -            10 minutes ago  -                       expired\n")
    assert r.stderr == ("* this device. `vx sessions revoke <id>` signs one device out; "
                        "`vx logout` signs out all of them.\n")


def test_sessions_formats(devices):
    r = devices.run("sessions", "-o", "json")
    data = json.loads(r.stdout)
    assert [s["id"] for s in data] == ["aaaa1111xyz", "aaaa2222xyz", "bbbb"]
    assert list(data[0]) == ["id", "label", "signed_in_at", "last_used_at", "expires_at", "current"]
    assert data[2]["last_used_at"] is None and data[0]["current"] is True
    assert devices.run("sessions", "-o", "name").stdout == "aaaa1111xyz\naaaa2222xyz\nbbbb\n"


@pytest.mark.parametrize("args,message", [
    (["-o", "json", "revoke", "x"], "usage: vx sessions [-o json|yaml|name]"),
    (["revoke"], "usage: vx sessions revoke <id>"),
    (["rm", "a", "b"], "usage: vx sessions revoke <id>"),
    (["kill", "a"], "usage: vx sessions [-o json|yaml|name | revoke <id>]"),
    (["revoke", " AAAA "], '"aaaa" matches 2 devices; give more of the id'),
    (["revoke", "zz"], 'no signed-in device matches "zz" (see `vx sessions`)'),
    (["revoke", ""], "no session id given"),
])
def test_sessions_errors(devices, args, message):
    r = devices.run("sessions", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"vx: {message}\n")


def test_sessions_revoke_another_device(devices):
    r = devices.run("sessions", "rm", "AAAA2")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Signed out aaaa2222 (ci runner).\n", "")
    assert (devices.config_dir / "token").exists()
    revoked = {s["id"]: s["revoked"] for s in devices.service.sessions()}
    assert revoked == {"aaaa1111xyz": False, "aaaa2222xyz": True, "bbbb": False}


@pytest.mark.parametrize("token_in_env", [False, True])
def test_sessions_revoke_this_device(devices, token_in_env):
    env = {}
    if token_in_env:  # the token file is already gone: the same report
        env["VX_SERVICE_TOKEN"] = (devices.config_dir / "token").read_text()
        (devices.config_dir / "token").unlink()
    r = devices.run("sessions", "revoke", "aaaa1", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("Signed out aaaa1111 (this laptop).\n"
                        "That was this device, so the local token is removed too. "
                        "Run `vx login` to sign back in.\n")
    assert not (devices.config_dir / "token").exists()


def test_sessions_revoke_refused(devices):
    devices.service.fail("DELETE", "/api/vx/sessions/*", 500)
    r = devices.run("sessions", "revoke", "bbbb")
    assert (r.returncode, r.stderr) == (1, "vx: could not sign out bbbb: server error 500\n")


def test_sessions_empty_and_not_logged_in(vx):
    r = vx.run("sessions")
    assert (r.returncode, r.stderr) == (1, "vx: not logged in - run `vx login`\n")
    vx.login()
    vx.service.stub("GET", "/api/vx/sessions", [])
    r = vx.run("sessions")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "No signed-in devices.\n")
    assert vx.run("sessions", "-o", "json").stdout == "[]\n"
