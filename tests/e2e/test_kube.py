"""vx kube: the cluster list, vx kube login's kubeconfig merge, vx kube token's
pass cache, and real kubectl against the dev service's fake API server, both
straight to it and through the service's proxy."""
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

KUBECTL = shutil.which("kubectl") or "/usr/bin/kubectl"

USAGE = "vx: usage: vx kube [ls | login <cluster> | doctor <cluster> | token <cluster-id>]\n"
FORMAT_USAGE = "vx: usage: vx kube [ls] -o json|yaml|name\n"

TEAM = {"id": "c-team", "name": "team", "role": "edit", "status": "active", "region": "eu-1",
        "sharing": "shared", "namespaces": ["team-a", "team-b"], "proxy": True}
GPU = {"id": "c-gpu", "name": "gpu", "role": "admin", "status": "maintenance", "region": "us-2",
       "maintenance_note": "upgrade Tue", "namespaces": ["ignored"]}


def kube_control(service, method, path="", body=None):
    status, _, data = service.http(method, "/_control/kube" + path, body=body)
    assert status == 200, data
    return json.loads(data)


def seed(service, *clusters):
    return kube_control(service, "POST", "/clusters", list(clusters))


def info(service):
    return kube_control(service, "GET")


@pytest.fixture
def kube(vx):
    """A signed-in vx with the two clusters seeded and a private kubeconfig."""
    vx.login()
    seed(vx.service, TEAM, GPU)
    vx.env["KUBECONFIG"] = str(vx.home / "kube" / "config")
    return vx


def test_list_shows_a_table_or_the_records(kube):
    r = kube.run("kube")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "NAME  ROLE   STATUS       REGION  NAMESPACES     NOTE",
        "team  edit   active       eu-1    team-a,team-b  -",
        "gpu   admin  maintenance  us-2    all            upgrade Tue",
    ]
    r = kube.run("kube", "list", "-o", "json")
    records = json.loads(r.stdout)
    assert [c["name"] for c in records] == ["team", "gpu"]
    assert list(records[1]) == ["id", "name", "region", "status", "maintenance_note", "api_url",
                                "ca_cert", "proxy_url", "role", "sharing", "namespaces"]
    assert kube.run("kube", "ls", "-o", "name").stdout == "team\ngpu\n"

    seed(kube.service)
    r = kube.run("kube", "ls")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "no clusters have been shared with you\n")
    assert kube.run("kube", "-o", "json").stdout.strip() == "[]"


@pytest.mark.parametrize("args,err", [
    (["ls", "x"], USAGE),
    (["login"], USAGE),
    (["login", "a", "b"], USAGE),
    (["Login", "team"], USAGE),
    (["-o", "json", "login", "team"], FORMAT_USAGE),
    (["token", "c-gpu", "-o", "yaml"], FORMAT_USAGE),
    (["login", "x"], 'vx: no cluster named "x" - run `vx kube ls` to list them\n'),
    (["login", "TEAM"], 'vx: no cluster named "TEAM" - run `vx kube ls` to list them\n'),
])
def test_usage_and_name_errors(kube, args, err):
    seed(kube.service, TEAM, GPU, dict(GPU, id="c-gpu2", name="gpu-2"))
    r = kube.run("kube", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)
    if args[0] == "login":
        assert not (kube.home / "kube").exists()


def test_ambiguous_name_lists_the_matches(kube):
    seed(kube.service, GPU, dict(GPU, id="c-gpu2", name="gpu-2"))
    r = kube.run("kube", "login", "g")
    assert r.stderr == 'vx: "g" matches gpu, gpu-2\n'
    assert kube.run("kube", "login", "gpu").returncode == 0  # the exact name wins


def test_login_creates_a_private_kubeconfig_and_says_what_it_set(kube):
    path = kube.home / "kube" / "config"
    r = kube.run("kube", "login", "te")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        f"Context vxks-team is set in {path}. kubectl and oc will use it now.\n"
        "It runs through Orvanta. vxks-team.direct goes straight to the cluster.\n"
        "It starts in namespace team-a. Your namespaces: team-a, team-b. Use -n to work in another.\n")
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700

    # The user moves to team-b; a second login keeps it. A cluster without a proxy
    # or shared namespaces says one line.
    text = path.read_text().replace("namespace: team-a", "namespace: team-b", 1)
    path.write_text(text)
    r = kube.run("kube", "login", "team")
    assert "It starts in namespace team-b." in r.stdout
    r = kube.run("kube", "login", "gpu")
    assert r.stdout == f"Context vxks-gpu is set in {path}. kubectl and oc will use it now.\n"


def test_kubeconfig_is_chosen_from_the_kubeconfig_list(kube):
    a, b, c = (kube.home / n for n in ("a", "b", "c"))
    b.write_text("")
    for value, edited in (
            (f"{a}:{b}", b),          # the first entry that exists
            (f"{a}:{c}", c),          # none exists: the last is created
            (f'"{a}:x":{c}', c),      # quotes group a part holding the separator
            (":", kube.home / ".kube" / "config"),
    ):
        r = kube.run("kube", "login", "gpu", env={"KUBECONFIG": value})
        assert r.returncode == 0, r.stderr
        assert f" is set in {edited}. " in r.stdout
        assert "vxks-gpu" in edited.read_text()
    assert not a.exists()


def test_refusals_leave_the_file_untouched(kube):
    path = kube.home / "kube" / "config"
    path.parent.mkdir()
    cases = [
        ("contexts:\n  mine: {}\n", "its contexts section is not a list"),
        ("a: 1\n---\nb: 2\n", "it holds more than one YAML document"),
        ("users:\n- name: vxks-gpu\n  user: &u {token: x}\n- name: other\n  user: *u\n",
         "its YAML anchors or merge keys stop vx editing it safely, so add the cluster by hand"),
    ]
    for text, why in cases:
        path.write_text(text)
        os.utime(path, (1_000_000, 1_000_000))
        r = kube.run("kube", "login", "gpu")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"vx: {path} was left unchanged: {why}\n")
        assert path.read_text() == text
        assert path.stat().st_mtime == 1_000_000

    # A file over 64 MiB (sparse here) is refused without being read whole.
    size = 64 * 2**20 + 1
    with open(path, "wb") as f:
        f.write(b"apiVersion: v1\n")
        f.truncate(size)
    os.utime(path, (1_000_000, 1_000_000))
    r = kube.run("kube", "login", "gpu")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", f"vx: {path} was left unchanged: it is larger than 64 MiB\n")
    assert (path.stat().st_size, path.stat().st_mtime) == (size, 1_000_000)
    assert sorted(p.name for p in path.parent.iterdir()) == ["config"]


def test_login_of_a_mapping_of_many_keys(kube):
    """The merge's check reads a large mapping in linear time (it once took
    10 s for 10,000 keys and minutes for 40,000); the keys stay as they were."""
    path = kube.home / "kube" / "config"
    path.parent.mkdir()
    text = "preferences:\n" + "".join(f"  key{i}: value{i}\n" for i in range(40_000))
    path.write_text(text)
    r = kube.run("kube", "login", "gpu", timeout=60)
    assert r.returncode == 0, r.stderr
    assert path.read_text().startswith(text)


def test_login_writes_through_a_symbolic_link_and_keeps_the_mode(kube):
    target = kube.home / "real-config"
    target.write_text("# mine\n")
    target.chmod(0o640)
    link = kube.home / "kube" / "config"
    link.parent.mkdir()
    link.symlink_to(target)
    assert kube.run("kube", "login", "gpu").returncode == 0
    assert link.is_symlink()
    assert target.read_text().startswith("# mine\n")
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def exec_credential(r):
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.endswith("}\n") and r.stdout.count("\n") == 1
    doc = json.loads(r.stdout)
    assert list(doc) == ["apiVersion", "kind", "status"]
    assert doc["kind"] == "ExecCredential"
    return doc["status"]


def test_token_answers_from_the_cache_until_a_minute_before_expiry(kube):
    # A token about to expire: the warning other commands print stays off this
    # command's output.
    kube.login(exp_in=60)
    first = exec_credential(kube.run("kube", "token", "c-gpu"))
    second = exec_credential(kube.run("kube", "token", "c-gpu"))
    assert first == second
    assert info(kube.service)["pass_counts"] == {"c-gpu": 1}
    assert first["token"] in info(kube.service)["passes"]

    cache = list((kube.config_dir / "kube").iterdir())
    assert len(cache) == 1 and len(cache[0].name) == 37
    assert stat.S_IMODE(cache[0].stat().st_mode) == 0o600
    assert stat.S_IMODE(cache[0].parent.stat().st_mode) == 0o700

    # A pass with exactly a minute left is replaced.
    kube_control(kube.service, "POST", "/config",
                 {"pass_expires_at": int((time.time() + 60) * 1000) - 500})
    cache[0].write_text(json.dumps({"token": "old", "expiresAt": int((time.time() + 59) * 1000)}))
    status = exec_credential(kube.run("kube", "token", "c-gpu"))
    assert status["token"] != "old"
    assert status["expirationTimestamp"].endswith("Z")
    assert info(kube.service)["pass_counts"] == {"c-gpu": 2}


def test_token_errors_go_to_standard_error(kube):
    r = kube.run("kube", "token", "c-missing")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "vx: no such cluster\n"
    token = (kube.config_dir / "token").read_text()
    kube.service.http("POST", "/_control/revoke", body={"token": token})
    r = kube.run("kube", "token", "c-gpu")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "vx: not signed in - run `vx login`\n")
    (kube.config_dir / "token").unlink()
    r = kube.run("kube", "token", "c-gpu")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "vx: not logged in - run `vx login`\n")


def test_token_sends_the_id_as_one_path_segment(kube):
    seed(kube.service, dict(GPU, id="a/b c"))
    exec_credential(kube.run("kube", "token", "a/b c"))
    raw = [r["raw_path"] for r in kube.service.requests(method="POST")]
    assert raw == ["/api/vx/kube/clusters/a%2Fb%20c/pass"]


# ---- real kubectl ------------------------------------------------------------------

def kubectl(kube, *args, ca_file=None):
    env = kube.base_env()
    env["PATH"] = f"{kube.bin.parent}:{env.get('PATH', '')}"
    if ca_file is not None:
        env["SSL_CERT_FILE"] = str(ca_file)
    return subprocess.run([KUBECTL, *args], env=env, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


@pytest.fixture
def kubectl_ready(kube):
    if not os.path.exists(KUBECTL):
        pytest.skip("kubectl is not installed (Debian bookworm ships only 1.20, too old for the v1 exec credential, so scripts/deps.sh does not install it)")
    assert kube.bin.name == "vx"
    r = kube.run("kube", "login", "team")
    assert r.returncode == 0, r.stderr
    ca = kube.home / "service-ca.pem"
    ca.write_text(info(kube.service)["service_ca"])
    return ca


def test_kubectl_reaches_the_cluster_on_both_routes_with_one_pass(kube, kubectl_ready):
    ca = kubectl_ready
    for context in ("vxks-team", "vxks-team.direct"):
        r = kubectl(kube, "--context", context, "get", "pods", ca_file=ca)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split()[:2] == ["NAME", "READY"]
        assert "web-1" in r.stdout
        r = kubectl(kube, "--context", context, "get", "--raw", "/version", ca_file=ca)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["gitVersion"].startswith("v1.")

    state = info(kube.service)
    # kubectl ran vx kube token itself; every later command used the cached pass.
    assert state["pass_counts"] == {"c-team": 1}
    passes = set(state["passes"])
    seen = {(r["route"], r["token"] in passes and r["authorized"]) for r in state["api_requests"]}
    assert seen == {("proxy", True), ("direct", True)}


@pytest.mark.parametrize("expires_at", [2**63 - 1, 253_402_300_800_000, -2**63])
def test_kubectl_reads_a_pass_expiring_outside_four_digit_years(kube, kubectl_ready, expires_at):
    """An expiry in year 10000 or later (or before year 1) is written as the
    last (first) second kubectl can read; a far pass is still cached."""
    kube_control(kube.service, "POST", "/config", {"pass_expires_at": expires_at})
    for _ in range(2 if expires_at > 0 else 0):
        r = kubectl(kube, "--context", "vxks-team", "get", "pods", ca_file=kubectl_ready)
        assert r.returncode == 0, r.stderr
        assert "web-1" in r.stdout
    status = exec_credential(kube.run("kube", "token", "c-team"))
    want = "9999-12-31T23:59:59Z" if expires_at > 0 else "0001-01-01T00:00:00Z"
    assert status["expirationTimestamp"] == want
    if expires_at > 0:
        assert info(kube.service)["pass_counts"] == {"c-team": 1}


def test_kubectl_config_view_reads_the_merged_file(kube, kubectl_ready):
    r = kubectl(kube, "config", "view", "-o", "json")
    assert r.returncode == 0, r.stderr
    cfg = json.loads(r.stdout)
    assert cfg["current-context"] == "vxks-team"
    ctx = {c["name"]: c["context"] for c in cfg["contexts"]}
    assert ctx["vxks-team"] == {"cluster": "vxks-team", "user": "vxks-team", "namespace": "team-a"}
    user = {u["name"]: u["user"] for u in cfg["users"]}["vxks-team.direct"]
    assert user["exec"]["command"] == "vx"
    assert user["exec"]["args"] == ["kube", "token", "c-team"]


# ---- crash safety -----------------------------------------------------------------

def test_killed_logins_leave_the_old_or_the_new_file(kube):
    """vx kube login killed at random moments: the kubeconfig is always whole, and
    temporary files left behind never stop a later login."""
    path = kube.home / "kube" / "config"
    path.parent.mkdir()
    entries = "".join(f"- name: c{i}\n  cluster:\n    server: https://c{i}.example:6443 # n{i}\n"
                      for i in range(6000))
    old = "# big file\nclusters:\n" + entries
    path.write_text(old)
    assert kube.run("kube", "login", "gpu").returncode == 0
    new = path.read_text()
    assert new != old
    rng = random.Random(7)
    for _ in range(40):
        path.write_text(old)
        proc = subprocess.Popen([str(kube.bin), "kube", "login", "gpu"], env=kube.base_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.08))
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        assert path.read_text() in (old, new)
    leftovers = [p for p in path.parent.iterdir() if p.name != "config"]
    assert all(p.name.startswith(".vx-") for p in leftovers)
    path.write_text(old)
    assert kube.run("kube", "login", "gpu").returncode == 0
    assert path.read_text() == new


# ---- the merge's golden files, read by kubectl --------------------------------------

GOLDEN = Path(__file__).resolve().parents[2] / "src" / "kube" / "test" / "merge"


@pytest.mark.parametrize("case", sorted(d.name for d in GOLDEN.iterdir()
                                        if (d / "expected.yaml").exists()))
def test_kubectl_reads_every_merged_golden_file(case, tmp_path):
    """Every file the merge writes in the unit tests' golden cases loads in
    kubectl, which finds the cluster's context current."""
    if not os.path.exists(KUBECTL):
        pytest.skip("kubectl is not installed")
    want = "vxks-gpu"
    spec = GOLDEN / case / "cluster.json"
    if spec.exists():
        want = "vxks-" + json.loads(spec.read_text())["name"]
    config = tmp_path / "config"
    shutil.copyfile(GOLDEN / case / "expected.yaml", config)
    r = subprocess.run([KUBECTL, "config", "view", "--kubeconfig", str(config), "-o", "json"],
                       capture_output=True, text=True, timeout=120, env={"HOME": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    view = json.loads(r.stdout)
    assert view["current-context"] == want
    assert want in [c["name"] for c in view["contexts"]]
