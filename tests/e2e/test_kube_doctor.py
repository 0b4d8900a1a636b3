"""vx kube doctor against the dev service's fake Kubernetes API server: every
check on both routes, the local failures, the address failures (a foreign
certificate, an unreadable CA, a name that does not resolve, a refused port, a
server that never answers), the proxy's own answers, the identity and the
permission reviews, and the running display on a terminal."""
import json
import os
import time

import pytest

from ptyvx import PtyVX

SUB = "u-doc"
USER = f"orvanta:{SUB}"
VERSION = "v1.32.4"

GPU = {"id": "c-gpu", "name": "gpu", "role": "edit", "status": "active"}
TEAM = {"id": "c-team", "name": "team", "role": "edit", "status": "active",
        "sharing": "shared", "namespaces": ["team-a", "team-b"], "proxy": True}
# A name that cannot be sent to a DNS server (an empty label): the lookup
# fails on this machine and never leaves it.
UNRESOLVABLE = "https://cluster..invalid:6443"


def line(ok, name, detail):
    return f"{'ok  ' if ok else 'FAIL'}  {name:<12} {detail}"


def control(service, method, path="", body=None):
    status, _, data = service.http(method, "/_control/kube" + path, body=body)
    assert status == 200, data
    return json.loads(data)


def info(service):
    return control(service, "GET")


def configure(service, **knobs):
    control(service, "POST", "/config", knobs)


class Doctor:
    def __init__(self, vx):
        self.vx = vx
        self.kubeconfig = vx.home / "kube" / "config"

    @property
    def service(self):
        return self.vx.service

    def seed(self, *clusters):
        return control(self.service, "POST", "/clusters", list(clusters))

    def login(self, name):
        r = self.vx.run("kube", "login", name)
        assert r.returncode == 0, r.stderr

    def run(self, name, **kw):
        r = self.vx.run("kube", "doctor", name, **kw)
        assert r.stdout.endswith("\n") or r.stdout == "", r.stdout
        return r.returncode, r.stdout.splitlines(), r.stderr

    def valid_until(self):
        passes = info(self.service)["passes"]
        (p,) = passes.values()
        return "valid until " + time.strftime("%H:%M", time.localtime(p["expires_at"] / 1000))


@pytest.fixture
def doctor(vx):
    """Signed in, a private kubeconfig, vx on the PATH, and the service's CA
    among the system roots (the proxy route trusts only those)."""
    vx.login(sub=SUB)
    vx.env["KUBECONFIG"] = str(vx.home / "kube" / "config")
    vx.env["PATH"] = f"{vx.bin.parent}{os.pathsep}{os.environ.get('PATH', '')}"
    ca = vx.home / "service-ca.pem"
    ca.write_text(info(vx.service)["service_ca"])
    vx.env["SSL_CERT_FILE"] = str(ca)
    d = Doctor(vx)
    d.seed(GPU, TEAM)
    return d


def test_every_check_passes_on_both_routes(doctor):
    urls = info(doctor.service)
    path = doctor.kubeconfig
    doctor.login("gpu")
    rc, lines, err = doctor.run("gpu")
    assert (rc, err) == (0, "")
    assert lines == [
        line(True, "sign-in", doctor.service.url),
        line(True, "cluster", "gpu: role edit, active"),
        line(True, "kubeconfig", str(path)),
        line(True, "address", f"{urls['direct_url']}, Kubernetes {VERSION}"),
        line(True, "pass", doctor.valid_until()),
        line(True, "identity", f"the cluster sees you as {USER}, vxks:c-gpu:edit"),
        line(True, "permissions", "list pods: yes, create deployments: yes, list nodes: no"),
    ]
    (token,) = info(doctor.service)["passes"]
    sent = [(r["method"], r["path"], r["token"], r["body"], r["content_type"])
            for r in info(doctor.service)["api_requests"]]
    review = ('{"apiVersion":"authorization.k8s.io/v1","kind":"SelfSubjectAccessReview",'
              '"spec":{"resourceAttributes":{"group":"%s","namespace":"%s","resource":"%s",'
              '"verb":"%s"}}}')
    api = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews"
    assert sent == [
        # The direct route's address probe goes without the pass.
        ("GET", "/version", "", "", ""),
        ("POST", "/apis/authentication.k8s.io/v1/selfsubjectreviews", token,
         '{"apiVersion":"authentication.k8s.io/v1","kind":"SelfSubjectReview"}',
         "application/json"),
        ("POST", api, token, review % ("", "", "pods", "list"), "application/json"),
        ("POST", api, token, review % ("apps", "", "deployments", "create"), "application/json"),
        ("POST", api, token, review % ("", "", "nodes", "list"), "application/json"),
    ]

    # Through the proxy the pass comes first, because the address probe carries it.
    doctor.login("team")
    rc, lines, err = doctor.run("team")
    assert (rc, err) == (0, "")
    assert lines == [
        line(True, "sign-in", doctor.service.url),
        line(True, "cluster", "team: role edit, active"),
        line(True, "kubeconfig", f"{path}, namespace team-a"),
        lines[3],
        line(True, "address", f"{urls['proxy_url']}, Kubernetes {VERSION}, through Orvanta"),
        line(True, "identity", f"the cluster sees you as {USER}, vxks:c-team:edit"),
        line(True, "permissions", "in team-a: list pods: yes, create deployments: yes"),
        line(True, "isolation", "other customers' namespaces are closed to you"),
    ]
    assert lines[3].startswith(line(True, "pass", "valid until "))
    requests = info(doctor.service)["api_requests"][5:]
    assert {r["route"] for r in requests} == {"proxy"}
    assert all(r["authorized"] for r in requests)
    namespaces = [json.loads(r["body"])["spec"]["resourceAttributes"]["namespace"]
                  for r in requests if r["path"] == api]
    assert namespaces == ["team-a", "team-a", ""]
    # The pass is a secret: it never shows.
    for token in info(doctor.service)["passes"]:
        assert token not in "\n".join(lines)


def test_local_failures(doctor):
    # Not signed in: one line.
    (doctor.vx.config_dir / "token").unlink()
    rc, lines, _ = doctor.run("gpu")
    assert (rc, lines) == (1, [line(False, "sign-in", "not logged in - run `vx login`")])
    doctor.vx.login(sub=SUB)

    signed_in = line(True, "sign-in", doctor.service.url)
    doctor.seed(GPU, dict(GPU, id="c-gpu2", name="gpu-2"), TEAM)
    rc, lines, _ = doctor.run("g")
    assert (rc, lines) == (1, [signed_in, line(False, "cluster", '"g" matches gpu, gpu-2')])
    rc, lines, _ = doctor.run("nope")
    assert (rc, lines) == (1, [signed_in, line(
        False, "cluster", 'no cluster named "nope" - run `vx kube ls` to list them')])

    # A suspended cluster, vx missing from the PATH and no kubeconfig entry: all
    # are shown, and the network checks still run.
    doctor.seed(dict(GPU, status="suspended"))
    rc, lines, _ = doctor.run("gpu", env={"PATH": "/usr/bin:/bin"})
    assert rc == 1
    assert lines[:4] == [
        signed_in,
        line(False, "cluster", "gpu: role edit, suspended"),
        line(False, "path", "vx is not on your PATH, so kubectl cannot call it"),
        line(False, "kubeconfig",
             f"{doctor.kubeconfig} has no entry for it - run `vx kube login gpu`"),
    ]
    assert [x.split()[1] for x in lines[4:]] == ["address", "pass", "identity", "permissions"]


def test_cluster_names_are_exact_in_a_pipe_and_cleaned_on_a_terminal(doctor):
    """Names with a clipboard write and a screen clear in them: the "matches"
    line gives them as the service sent them, except on a terminal."""
    evil = "g\x1b]52;c;aGk=\x07\x1b[2J"
    doctor.seed(dict(GPU, name=evil + "1"), dict(GPU, id="c-gpu2", name=evil + "2"))
    rc, lines, _ = doctor.run("g")
    assert (rc, lines[1:]) == (1, [line(False, "cluster", f'"g" matches {evil}1, {evil}2')])

    term = PtyVX([str(doctor.vx.bin), "kube", "doctor", "g"], env=doctor.vx.base_env())
    try:
        status = term.finish(timeout=60)
    finally:
        term.close()
    assert status == 1
    out = term.out.decode()
    assert "\x07" not in out and "\x1b]" not in out and "\x1b[2J" not in out
    assert line(False, "cluster", '"g" matches g]52;c;aGk=[2J1, g]52;c;aGk=[2J2') in out


@pytest.mark.parametrize("edit,detail", [
    (("server: https://127.0.0.1", "server: https://elsewhere.example"),
     "{path} points it at https://elsewhere.example{rest} - run `vx kube login team`"),
    (("    namespace: team-a\n", ""),
     "vxks-team starts in default, which is not one of your namespaces - run `vx kube login team`"),
    (("namespace: team-a", "namespace: kube-system"),
     "vxks-team starts in kube-system, which is not one of your namespaces - run `vx kube login "
     "team`"),
], ids=["other-server", "no-namespace", "foreign-namespace"])
def test_kubeconfig_failures(doctor, edit, detail):
    doctor.login("team")
    text = doctor.kubeconfig.read_text()
    proxy_url = info(doctor.service)["proxy_url"]
    assert edit[0] in text
    doctor.kubeconfig.write_text(text.replace(edit[0], edit[1], 1))
    rc, lines, _ = doctor.run("team")
    rest = proxy_url[len("https://127.0.0.1"):]
    assert rc == 1
    assert lines[2] == line(False, "kubeconfig", detail.format(path=doctor.kubeconfig, rest=rest))
    # The rest of the run is not held up by a wrong kubeconfig.
    assert lines[-1] == line(True, "isolation", "other customers' namespaces are closed to you")


@pytest.mark.parametrize("url_key,api_url,ca_cert,env,words", [
    ("rogue_url", None, None, {},
     "{url}: it does not present the certificate registered for this cluster"),
    ("direct_url", None, "not a certificate", {},
     "the certificate registered for this cluster cannot be read"),
    (None, UNRESOLVABLE, None, {}, "{url}: the name does not resolve"),
    (None, "https://127.0.0.1:1", None, {}, "{url}: cannot connect - check your VPN or network"),
    # The probes take their proxy from the environment (the service's own
    # calls here are plain http and go direct).
    ("direct_url", None, None, {"HTTPS_PROXY": "http://127.0.0.1:1"},
     "{url}: cannot connect - check your VPN or network"),
    (None, "ftp://127.0.0.1/", None, {}, 'unsupported protocol scheme "ftp"'),
], ids=["foreign-certificate", "unreadable-ca", "unresolvable", "refused", "proxy-from-env",
        "bad-scheme"])
def test_address_failures_stop_before_the_pass(doctor, url_key, api_url, ca_cert, env, words):
    url = info(doctor.service)[url_key] if url_key else api_url
    cluster = dict(GPU, api_url=url)
    if ca_cert is not None:
        cluster["ca_cert"] = ca_cert
    doctor.seed(cluster)
    doctor.login("gpu")
    rc, lines, _ = doctor.run("gpu", env=env)
    assert rc == 1
    assert lines[2:] == [line(True, "kubeconfig", str(doctor.kubeconfig)),
                         line(False, "address", words.format(url=url))]
    assert info(doctor.service)["pass_counts"] == {}


def test_a_server_that_never_answers_is_given_ten_seconds_with_a_spinner(doctor):
    """On a terminal the finished lines are there at once and the running check
    spins, so the wait never looks like a hang."""
    url = info(doctor.service)["silent_url"]
    doctor.seed(dict(GPU, api_url=url))
    doctor.login("gpu")
    start = time.monotonic()
    term = PtyVX([str(doctor.vx.bin), "kube", "doctor", "gpu"], env=doctor.vx.base_env())
    try:
        term.expect(line(True, "kubeconfig", str(doctor.kubeconfig)).encode() + b"\r\n")
        for frame in (b"|", b"/", b"-", b"\\"):
            term.expect(frame + b"   address      ...")
        assert term.proc.poll() is None
        status = term.finish(timeout=60)
    finally:
        term.close()
    took = time.monotonic() - start
    assert status == 1
    assert 9.5 < took < 30
    # Each spinner frame is wiped before the line that replaces it.
    final = term.out.decode().split("\r\n")
    assert final[-2].rsplit("\r", 1)[-1] == line(
        False, "address", f"{url}: no answer - check your VPN or network")
    assert final[-1] == ""


@pytest.mark.parametrize("answer,words", [
    (401, "Orvanta refused the pass - run `vx login`"),
    (403, "Orvanta refused it: the cluster is suspended, being set up or being removed"),
    (404, "this cluster is not available through Orvanta"),
    (429, "too many open requests, try again"),
    (502, "Orvanta could not reach the cluster"),
    (503, "Orvanta could not reach the cluster"),
    (500, "Orvanta answered 500"),
    ("redirect", "Orvanta answered 302"),
], ids=str)
def test_proxy_answers(doctor, answer, words):
    doctor.login("team")
    configure(doctor.service, proxy_answer=answer)
    rc, lines, _ = doctor.run("team")
    assert rc == 1
    assert lines[3].startswith(line(True, "pass", "valid until "))
    assert lines[4:] == [line(False, "address", f"{info(doctor.service)['proxy_url']}: {words}")]
    # The redirect was not followed to the API server.
    assert info(doctor.service)["api_requests"] == []


@pytest.mark.parametrize("cluster,knobs,tail", [
    ("gpu", {"identity_status": 401}, [line(
        False, "identity",
        "the cluster refused the pass, so it does not trust this Orvanta yet - contact support")]),
    ("gpu", {"identity_status": 403}, [line(False, "identity", "the cluster answered 403")]),
    ("gpu", {"identity_groups": ["system:authenticated", "vxksx"]}, [
        line(False, "identity", f"the cluster sees you as {USER}, "),
        line(True, "permissions", "list pods: yes, create deployments: yes, list nodes: no")]),
    ("gpu", {"identity_groups": ["vx:vxks:c-gpu", "other", "vxks:a"]}, [
        line(True, "identity", f"the cluster sees you as {USER}, vx:vxks:c-gpu, vxks:a"),
        line(True, "permissions", "list pods: yes, create deployments: yes, list nodes: no")]),
    ("team", {"review_allow_all": True}, [
        line(True, "identity", f"the cluster sees you as {USER}, vxks:c-team:edit"),
        line(True, "permissions", "in team-a: list pods: yes, create deployments: yes"),
        line(False, "isolation", "this cluster lets you list pods in every namespace, which it "
                                 "must not - report it to support")]),
    ("team", {"review_status": 500}, [
        line(True, "identity", f"the cluster sees you as {USER}, vxks:c-team:edit"),
        line(True, "permissions", "in team-a: list pods: unknown, create deployments: unknown"),
        line(False, "isolation", "could not check that other customers' namespaces are closed to "
                                 "you")]),
], ids=["identity-401", "identity-403", "no-orvanta-group", "both-prefixes", "open-namespaces",
        "reviews-500"])
def test_identity_and_permissions(doctor, cluster, knobs, tail):
    doctor.login(cluster)
    configure(doctor.service, **knobs)
    rc, lines, _ = doctor.run(cluster)
    assert rc == (1 if any(x.startswith("FAIL") for x in tail) else 0)
    assert all(x.startswith("ok") for x in lines[:-len(tail)])
    assert lines[-len(tail):] == tail
    assert lines[-len(tail) - 1].split()[1] in ("address", "pass")


def test_direct_server_refusing_anonymous_version_is_still_reachable(doctor):
    configure(doctor.service, anonymous_version=False)
    doctor.login("gpu")
    rc, lines, _ = doctor.run("gpu")
    assert rc == 0
    assert lines[3] == line(True, "address", info(doctor.service)["direct_url"])
