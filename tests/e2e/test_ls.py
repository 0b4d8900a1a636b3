"""vx ls / vx list against the dev service: table, formats, envelope errors, proof."""
import json

import pytest

WORKSPACES = [
    {"name": "gpu-1", "label": "Training\nbox\u202e", "phase": "Active", "ssh_ready": True},
    {"name": "gpu-12", "label": "", "phase": "Stopped", "ssh_ready": False},
    {"name": "cpu", "label": "x" * 70, "phase": "", "ssh_ready": False},
]


@pytest.fixture
def seeded(vx):
    vx.login()
    vx.service.seed_workspaces(WORKSPACES)
    return vx


def test_table(seeded):
    for cmd in ("ls", "list"):
        r = seeded.run(cmd)
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == (
            "WORKSPACE  LABEL                                                             SSH    STATUS\n"
            "gpu-1      Training box                                                      ready  Active\n"
            "gpu-12     -                                                                 -      Stopped\n"
            "cpu        " + "x" * 63 + "\u2026  -      -\n")


def test_formats(seeded):
    r = seeded.run("ls", "-o", "json")
    assert r.returncode == 0
    data = json.loads(r.stdout)
    assert [w["name"] for w in data] == ["gpu-1", "gpu-12", "cpu"]
    assert list(data[0]) == ["name", "label", "phase", "ssh_url", "ssh_ready"]
    assert "\\u202e" in r.stdout and r.stdout.endswith("]\n")
    assert seeded.run("ls", "-oname").stdout == "gpu-1\ngpu-12\ncpu\n"
    r = seeded.run("ls", "--output=yaml")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("- name: gpu-1\n")


def test_empty_list(vx):
    vx.login()
    r = vx.run("ls")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "No workspaces yet. Start one in the web app first.\n")
    assert vx.run("ls", "-o", "json").stdout == "[]\n"
    assert vx.run("ls", "-o", "name").stdout == ""


@pytest.mark.parametrize("args,err", [
    (["extra"], "vx: usage: vx ls [-o json|yaml|name]\n"),
    (["-o"], "vx: -o needs a format: json, yaml or name\n"),
    (["-o", "xml"], 'vx: unknown output format "xml": use json, yaml or name\n'),
])
def test_usage_errors(vx, args, err):
    vx.login()
    r = vx.run("ls", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)


def test_not_logged_in_sends_nothing(vx):
    r = vx.run("ls")
    assert (r.returncode, r.stderr) == (1, "vx: not logged in - run `vx login`\n")
    assert vx.service.requests(path="/api/vx/workspaces") == []


@pytest.mark.parametrize("status,body,raw,err", [
    (404, {"success": False, "message": "no such thing", "code": "not_found"}, None, "no such thing"),
    (403, {"error": "forbidden here"}, None, "forbidden here"),
    (404, {"error": {"x": 1}}, None, "server error 404"),
    (502, None, "<html>bad gateway</html>", "server error 502"),
    (401, {"message": "whatever"}, None, "not authorized - run `vx login` again"),
])
def test_service_errors(vx, status, body, raw, err):
    vx.login()
    vx.service.fail("GET", "/api/vx/workspaces", status, body=body, raw=raw)
    r = vx.run("ls")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"vx: {err}\n")


def test_token_sources_and_api_base(vx, tmp_path):
    stored = vx.login(sub="stored")
    env_token = vx.service.issue_token(sub="from-env", exp_in=30 * 86400)
    vx.service.seed_workspaces(WORKSPACES[:1])
    assert vx.run("ls", env={"VX_SERVICE_TOKEN": f"  {env_token}\n"}).returncode == 0
    assert vx.run("ls", env={"VX_SERVICE_TOKEN": "   "}).returncode == 0
    subs = [r["token_sub"] for r in vx.service.requests(path="/api/vx/workspaces")]
    assert subs == ["from-env", "stored"]
    # The api file is used when VX_API_URL is unset; trailing slashes are dropped.
    (vx.config_dir / "api").write_text(vx.service.url + "//\n")
    r = vx.run("ls", unset=("VX_API_URL",))
    assert r.returncode == 0, r.stderr
    del stored


def test_transport_error_names_the_failure(vx):
    vx.login()
    r = vx.run("ls", env={"VX_API_URL": "http://127.0.0.1:9"})
    assert r.returncode == 1
    assert r.stderr.startswith("vx: ") and "refused" in r.stderr


def test_requests_carry_a_verified_proof_when_a_key_exists(vx):
    vx.login()
    r = vx.run("ls")
    assert r.returncode == 0
    [req] = vx.service.requests(path="/api/vx/workspaces")
    assert req["proof"]["present"] is False  # no device key yet
    # Make the key with ssh-keygen; vx signs with it.
    import subprocess
    vx.config_dir.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(vx.config_dir / "id_ed25519")],
                   check=True)
    for _ in range(2):
        assert vx.run("ls").returncode == 0
    reqs = vx.service.requests(path="/api/vx/workspaces")[1:]
    assert [q["proof"]["ok"] for q in reqs] == [True, True], reqs
