"""vx against a hostile service and careless local values: answers that would
crash it or eat the machine's memory, tokens that would split a request,
credentials that would follow a redirect, and files that must never be left
half-written."""
import json
import os
import subprocess

import pytest

from hostile import Hostile, endless_chunks, ok_json, redirect

TOKEN = {"VX_SERVICE_TOKEN": "t0ken"}


def run_measured(vx, *args, env, tmp_path):
    """Runs vx and returns (status, stdout, stderr, peak RSS in MiB)."""
    full = vx.base_env()
    full.update(env)
    out_path, err_path = tmp_path / "out", tmp_path / "err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        p = subprocess.Popen([str(vx.bin), *args], env=full, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, out_path.read_text(), err_path.read_text(), usage.ru_maxrss / 1024


# --- answers that used to crash every service command --------------------------------

@pytest.mark.parametrize("answer,message", [
    (ok_json('{"data":' + "[" * 150000 + "]" * 150000 + "}"),
     "invalid JSON: nested deeper than 512 levels"),
    (ok_json('{"message":' + "[" * 150000 + "}", status=400), "server error 400"),
    (ok_json('{"error":' + "{\"a\":" * 150000 + "1" + "}" * 150001, status=404), "server error 404"),
], ids=["data", "message", "error object"])
def test_deeply_nested_answers_are_refused_not_a_crash(vx, answer, message):
    with Hostile(lambda req: answer) as h:
        r = vx.run("ls", env={"VX_API_URL": h.url, **TOKEN})
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"vx: {message}\n")


def test_endless_answer_is_refused_within_bounded_memory(vx, tmp_path):
    with Hostile(lambda req: endless_chunks()) as h:
        status, out, err, peak = run_measured(vx, "ls", env={"VX_API_URL": h.url, **TOKEN},
                                              tmp_path=tmp_path)
    assert (status, out) == (1, "")
    assert err.endswith("the answer is larger than 32 MiB: refused\n"), err
    assert peak < 200, f"peak RSS {peak:.0f} MiB"


def test_invalid_utf8_in_one_label_spares_the_others(vx):
    body = b'{"data":[{"name":"gpu-1","label":"bad \xff label","phase":"Active"},' \
           b'{"name":"gpu-2","label":"fine","phase":"Stopped"}]}'
    with Hostile(lambda req: ok_json(body)) as h:
        r = vx.run("ls", "-o", "json", env={"VX_API_URL": h.url, **TOKEN})
    assert r.returncode == 0, r.stderr
    listed = json.loads(r.stdout)
    assert [(w["name"], w["label"]) for w in listed] == [("gpu-1", "bad \ufffd label"), ("gpu-2", "fine")]


# --- tokens that cannot go into a header ------------------------------------------------

@pytest.mark.parametrize("where,token,message", [
    ("env", "a" * 65536, "VX_SERVICE_TOKEN is too long to send (65536 bytes, at most 16377)"),
    ("file", "a" * 65536,
     "the stored token is too long to send (65536 bytes, at most 16377) - run `vx login` again"),
    ("env", "abc\r\nX-Injected: 1", "VX_SERVICE_TOKEN holds a control character"),
    ("file", "abc\nHost: evil.example",
     "the stored token holds a control character - run `vx login` again"),
], ids=["long env", "long file", "crlf env", "lf file"])
@pytest.mark.parametrize("command", [["ls"], ["ssh-proxy", "ws://127.0.0.1:9/tunnel"]],
                         ids=["ls", "ssh-proxy"])
def test_unsendable_tokens_are_refused_before_anything_is_sent(vx, where, token, message, command):
    env = {}
    if where == "env":
        env["VX_SERVICE_TOKEN"] = token
    else:
        vx.config_dir.mkdir(parents=True, mode=0o700)
        (vx.config_dir / "token").write_text(token)
    with Hostile(lambda req: ok_json('{"data":[]}')) as h:
        r = vx.run(*command, env={"VX_API_URL": h.url, **env})
        assert h.requests == []
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"vx: {message}\n")


# --- credentials and redirects ----------------------------------------------------------

def test_redirect_to_another_port_carries_no_credentials(vx):
    vx.config_dir.mkdir(parents=True, mode=0o700)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    str(vx.config_dir / "id_ed25519")], check=True)
    with Hostile(lambda req: ok_json('{"data":[]}')) as other, \
            Hostile(lambda req: redirect(other.url + "/api/vx/workspaces")) as first:
        r = vx.run("ls", env={"VX_API_URL": first.url, **TOKEN})
        assert r.returncode == 0, r.stderr
        sent = first.requests[0][1]
        assert sent["authorization"] == "Bearer t0ken" and "vx-proof" in sent
        followed = other.requests[0][1]
        assert "authorization" not in followed and "vx-proof" not in followed


# --- files ---------------------------------------------------------------------------

def test_install_config_writes_absolute_paths_for_a_relative_config_dir(vx, service, tmp_path):
    service.seed_workspaces([{"name": "gpu-1", "phase": "Active"}])
    work = tmp_path / "work"
    (work / "rel").mkdir(parents=True)
    token = service.issue_token(exp_in=30 * 86400)
    (work / "rel" / "token").write_text(token)
    env = vx.base_env()
    env["VX_CONFIG_DIR"] = "rel"
    r = subprocess.run([str(vx.bin), "install-config"], env=env, cwd=work, capture_output=True,
                       text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    generated = (work / "rel" / "ssh_config").read_text()
    assert f'IdentityFile "{work}/rel/id_ed25519"' in generated
    assert f'UserKnownHostsFile "{work}/rel/known_hosts"' in generated
    assert f'Include "{work}/rel/ssh_config"' in (vx.home / ".ssh" / "config").read_text()


@pytest.mark.parametrize("target_exists", [True, False])
def test_saved_token_replaces_through_a_link_and_keeps_the_files_bits(vx, target_exists):
    vx.service.set_service_credentials("ci", "s3cret", sub="robot")
    vx.config_dir.mkdir(parents=True, mode=0o700)
    secrets = vx.home / "secrets"
    secrets.mkdir()
    target = secrets / "token"
    if target_exists:
        target.write_text("old-token")
        target.chmod(0o640)
    (vx.config_dir / "token").symlink_to(target)
    r = vx.run("login", "--service", env={"VX_CLIENT_ID": "ci", "VX_CLIENT_SECRET": "s3cret"})
    assert r.returncode == 0, r.stderr
    assert (vx.config_dir / "token").is_symlink()
    assert target.read_text() not in ("", "old-token")
    assert (target.stat().st_mode & 0o777) == (0o640 if target_exists else 0o600)
    leftovers = [p.name for d in (vx.config_dir, secrets) for p in d.iterdir() if p.name.startswith(".vx-")]
    assert leftovers == []


# --- readers that go away ------------------------------------------------------------

def test_listing_into_a_closed_pipe_ends_quietly(vx, service):
    """`vx ls | head -1`: with SIGPIPE ignored the failed write is no message either."""
    vx.login()
    service.seed_workspaces([{"name": f"gpu-{i}", "phase": "Stopped"} for i in range(200)])
    r, w = os.pipe()
    os.close(r)
    p = subprocess.Popen([str(vx.bin), "ls"], env=vx.base_env(), stdin=subprocess.DEVNULL,
                         stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    _, err = p.communicate(timeout=60)
    assert (p.returncode, err) == (0, b"")


def test_desktop_with_standard_error_closed_still_cleans_up(vx, tmp_path):
    """`vx host rdp` whose standard error is a pipe nobody reads once died of SIGPIPE
    at its first line and left its vx-rdp-* directory behind. The RDP client it starts
    gets SIGPIPE's default disposition back."""
    vx.login()
    tmp, bindir = tmp_path / "tmp", tmp_path / "bin"
    tmp.mkdir()
    bindir.mkdir()
    record = tmp_path / "sigign"
    client = bindir / "xfreerdp"
    client.write_text(f"#!/bin/sh\ngrep '^SigIgn:' /proc/self/status > '{record}'\n")
    client.chmod(0o755)
    env = vx.base_env()
    env.update({"TMPDIR": str(tmp), "PATH": f"{bindir}:{os.environ['PATH']}"})
    r, w = os.pipe()
    os.close(r)
    p = subprocess.Popen([str(vx.bin), "host", "rdp", "win-1"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=w)
    os.close(w)
    out, _ = p.communicate(timeout=60)
    assert (p.returncode, out) == (0, b"")
    assert list(tmp.iterdir()) == []
    mask = int(record.read_text().split()[1], 16)
    assert not mask & (1 << (13 - 1)), "SIGPIPE still ignored in the started client"
