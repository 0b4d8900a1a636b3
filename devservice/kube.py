"""Kubernetes clusters: the cluster list, passes and the fake API server.

The service side: GET /api/vx/kube/clusters lists the seeded clusters and
POST /api/vx/kube/clusters/{id}/pass mints a pass (a bearer token for the
cluster) with the lifetime set through the control API, counted per cluster.

Beside the service three TLS listeners and a silent one start with the
application, on loopback ports of their own:
- the fake Kubernetes API server (certificate from the "cluster CA"), at the
  root as a real one is (kubectl's --raw paths ignore a path in the server
  URL): /version, /api and /apis discovery, a pods list, SelfSubjectReview and
  SelfSubjectAccessReview. It stands for every seeded cluster; each request
  must carry an unexpired pass, and the pass says which cluster it is for;
- the service's proxy in front of it (certificate from the "service CA"),
  forwarding every request to the API server. Clients reach it with the
  system roots, so tests hand the service CA to kubectl through SSL_CERT_FILE;
- a rogue copy of the API server whose certificate comes from a CA of its own,
  not the cluster CA (a server that is not the registered one);
- a silent server that accepts connections and never says a word.

The API server answers reviews as a cluster would for the pass's cluster: the
identity carries a "vxks:<cluster id>:<role>" group, and access reviews allow
what the cluster's role allows (view: reading only; nodes and namespaces for
admins only), on a shared cluster only inside its namespaces. The control
API's config bends this: anonymous /version, the proxy's own answer, the
identity's status or groups, the reviews' status, every review allowed.
"""

from __future__ import annotations

import asyncio
import datetime
import ipaddress
import json
import os
import secrets
import shutil
import ssl
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any

import aiohttp
from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from .answers import fail, ok, path_segments, plain

SERVER_VERSION = {"major": "1", "minor": "32", "gitVersion": "v1.32.4", "gitCommit": "0" * 40,
                  "gitTreeState": "clean", "buildDate": "2025-04-22T16:00:00Z",
                  "goVersion": "go1.23.6", "compiler": "gc", "platform": "linux/amd64"}


@dataclass
class KubeState:
    clusters: list = field(default_factory=list)
    pass_ttl: float = 3600.0         # seconds a new pass lives
    pass_expires_at: int | None = None  # fixed expiresAt (ms) instead of the lifetime
    passes: dict = field(default_factory=dict)       # token -> {cluster, expires_at, sub}
    pass_counts: dict = field(default_factory=dict)  # cluster id -> passes minted
    api_requests: list = field(default_factory=list)
    # Behaviour knobs of the fake servers (control API config), reset per test.
    anonymous_version: bool = True  # /version answers without a pass
    proxy_answer: Any = None        # a status the proxy answers itself, or "redirect"
    identity_status: int | None = None
    identity_groups: list | None = None
    review_status: int | None = None
    review_allow_all: bool = False
    # Set once at start-up, kept across resets.
    tmpdir: str = ""
    cluster_ca: str = ""
    service_ca: str = ""
    direct_url: str = ""
    proxy_url: str = ""
    rogue_url: str = ""
    silent_url: str = ""
    runners: list = field(default_factory=list)
    silent: Any = None

    def reset(self) -> None:
        self.clusters = []
        self.pass_ttl = 3600.0
        self.pass_expires_at = None
        self.passes = {}
        self.pass_counts = {}
        self.api_requests = []
        self.anonymous_version = True
        self.proxy_answer = None
        self.identity_status = None
        self.identity_groups = None
        self.review_status = None
        self.review_allow_all = False

    def cluster(self, cid: str) -> dict | None:
        return next((c for c in self.clusters if c.get("id") == cid), None)

    def view(self, c: dict) -> dict:
        cid = c.get("id", "")
        v = {
            "id": cid,
            "name": c.get("name", ""),
            "region": c.get("region", "dev-local"),
            "status": c.get("status", "active"),
            "maintenance_note": c.get("maintenance_note", ""),
            "api_url": c.get("api_url", self.direct_url),
            "ca_cert": c.get("ca_cert", self.cluster_ca),
            "proxy_url": c.get("proxy_url", ""),
            "role": c.get("role", "edit"),
            "sharing": c.get("sharing", "dedicated"),
            "namespaces": c.get("namespaces", []),
        }
        if c.get("proxy") and "proxy_url" not in c:
            v["proxy_url"] = self.proxy_url
        return v


KUBE = web.AppKey("kube", KubeState) if hasattr(web, "AppKey") else "kube"


# ---- certificates -------------------------------------------------------------

def _name(cn: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _pem_cert(cert: x509.Certificate) -> str:
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def _make_ca(cn: str):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def _server_context(tmpdir: str, tag: str, ca_key, ca_cert) -> ssl.SSLContext:
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name(f"{tag}.localhost"))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    cert_path = os.path.join(tmpdir, f"{tag}.crt")
    key_path = os.path.join(tmpdir, f"{tag}.key")
    with open(cert_path, "w") as fh:
        fh.write(_pem_cert(cert))
    with open(key_path, "wb") as fh:
        fh.write(key.private_bytes(serialization.Encoding.PEM,
                                   serialization.PrivateFormat.PKCS8,
                                   serialization.NoEncryption()))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


# ---- the service's endpoints ----------------------------------------------------

async def list_clusters(request: web.Request) -> web.Response:
    ks = request.app[KUBE]
    return ok([ks.view(c) for c in ks.clusters])


async def mint_pass(request: web.Request) -> web.Response:
    ks = request.app[KUBE]
    segs = path_segments(request)  # ["", "api", "vx", "kube", "clusters", id, "pass"]
    if len(segs) != 7 or segs[6] != "pass":
        return fail(404, "not found", "not_found")
    c = ks.cluster(segs[5])
    if c is None:
        return fail(404, "no such cluster", "not_found")
    token = "kp-" + secrets.token_urlsafe(24)
    expires = ks.pass_expires_at
    if expires is None:
        expires = int((time.time() + ks.pass_ttl) * 1000)
    ks.passes[token] = {"cluster": c["id"], "expires_at": expires,
                        "sub": request["session"]["sub"]}
    ks.pass_counts[c["id"]] = ks.pass_counts.get(c["id"], 0) + 1
    return ok({"token": token, "expiresAt": expires})


# ---- the fake API server --------------------------------------------------------

def _status(code: int, reason: str, message: str) -> web.Response:
    return web.json_response({"kind": "Status", "apiVersion": "v1", "metadata": {},
                              "status": "Failure", "message": message, "reason": reason,
                              "code": code}, status=code)


def _resource(name: str, kind: str, namespaced: bool, verbs: list[str],
              singular: str = "") -> dict:
    return {"name": name, "singularName": singular, "namespaced": namespaced, "kind": kind,
            "verbs": verbs}


def _group(name: str, version: str) -> dict:
    gv = {"groupVersion": f"{name}/{version}", "version": version}
    return {"name": name, "versions": [gv], "preferredVersion": gv}


DISCOVERY = {
    "api": {"kind": "APIVersions", "versions": ["v1"],
            "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]},
    "api/v1": {"kind": "APIResourceList", "groupVersion": "v1", "resources": [
        _resource("pods", "Pod", True, ["get", "list"], "pod"),
        _resource("namespaces", "Namespace", False, ["get", "list"], "namespace")]},
    "apis": {"kind": "APIGroupList", "apiVersion": "v1", "groups": [
        _group("authentication.k8s.io", "v1"), _group("authorization.k8s.io", "v1")]},
    "apis/authentication.k8s.io/v1": {
        "kind": "APIResourceList", "apiVersion": "v1", "groupVersion": "authentication.k8s.io/v1",
        "resources": [_resource("selfsubjectreviews", "SelfSubjectReview", False, ["create"])]},
    "apis/authorization.k8s.io/v1": {
        "kind": "APIResourceList", "apiVersion": "v1", "groupVersion": "authorization.k8s.io/v1",
        "resources": [_resource("selfsubjectaccessreviews", "SelfSubjectAccessReview", False,
                                ["create"])]},
}

PODS = [("web-1", "Running"), ("worker-1", "Running")]


def _pods(ns: str, accept: str) -> dict:
    created = "2026-01-01T00:00:00Z"
    if "as=Table" in accept:
        cols = [{"name": n, "type": t, "format": f, "description": "", "priority": 0}
                for n, t, f in (("Name", "string", "name"), ("Ready", "string", ""),
                                ("Status", "string", ""), ("Restarts", "integer", ""),
                                ("Age", "string", ""))]
        rows = [{"cells": [name, "1/1", phase, 0, "1d"],
                 "object": {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                            "metadata": {"name": name, "namespace": ns,
                                         "creationTimestamp": created}}}
                for name, phase in PODS]
        return {"kind": "Table", "apiVersion": "meta.k8s.io/v1",
                "metadata": {"resourceVersion": "1"}, "columnDefinitions": cols, "rows": rows}
    items = [{"metadata": {"name": name, "namespace": ns, "creationTimestamp": created},
              "spec": {"containers": [{"name": "main", "image": "example"}]},
              "status": {"phase": phase}} for name, phase in PODS]
    return {"kind": "PodList", "apiVersion": "v1", "metadata": {"resourceVersion": "1"},
            "items": items}


def _review_allows(ks: KubeState, c: dict, attrs: dict) -> bool:
    """What the cluster's role binding lets the pass's user do."""
    if ks.review_allow_all:
        return True
    verb, resource = attrs.get("verb", ""), attrs.get("resource", "")
    role = c.get("role", "edit")
    if role == "view" and verb not in ("get", "list", "watch"):
        return False
    if resource in ("nodes", "namespaces"):  # cluster-scoped
        return role == "admin"
    if c.get("sharing") == "shared":
        return attrs.get("namespace", "") in c.get("namespaces", [])
    return True


async def apiserver(request: web.Request) -> web.Response:
    ks = request.app[KUBE]
    tail = request.match_info.get("tail", "").strip("/")
    auth = request.headers.get("Authorization", "")
    token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
    p = ks.passes.get(token)
    cid = p["cluster"] if p else None
    authorized = (p is not None and ks.cluster(cid) is not None
                  and p["expires_at"] > time.time() * 1000)
    text = await request.text() if request.method == "POST" else ""
    ks.api_requests.append({"route": request.headers.get("X-Vx-Route", "direct"), "cluster": cid,
                            "method": request.method, "path": "/" + tail, "token": token,
                            "authorized": authorized, "time": time.time(),
                            "raw_path": request.raw_path, "body": text,
                            "content_type": request.headers.get("Content-Type", "")})
    if request.method == "GET" and tail == "version" and ks.anonymous_version:
        return web.json_response(SERVER_VERSION)
    if not authorized:
        return _status(401, "Unauthorized", "Unauthorized")
    if request.method == "GET":
        if tail == "version":
            return web.json_response(SERVER_VERSION)
        if tail in DISCOVERY:
            return web.json_response(DISCOVERY[tail])
        parts = tail.split("/")
        if len(parts) == 5 and parts[:2] == ["api", "v1"] and parts[2] == "namespaces" \
                and parts[4] == "pods":
            return web.json_response(_pods(parts[3], request.headers.get("Accept", "")))
        if tail == "api/v1/pods":
            return web.json_response(_pods("", request.headers.get("Accept", "")))
    if request.method == "POST":
        try:
            body = json.loads(text or "{}")
        except json.JSONDecodeError:
            return _status(400, "BadRequest", "the body is not JSON")
        c = ks.cluster(cid)
        if tail == "apis/authentication.k8s.io/v1/selfsubjectreviews":
            if ks.identity_status is not None:
                return _status(ks.identity_status, "Failure", "refused")
            groups = ks.identity_groups
            if groups is None:
                groups = [f"vxks:{cid}:{c.get('role', 'edit')}", "system:authenticated"]
            body["status"] = {"userInfo": {"username": f"orvanta:{p['sub']}", "groups": groups}}
            return web.json_response(body, status=201)
        if tail == "apis/authorization.k8s.io/v1/selfsubjectaccessreviews":
            if ks.review_status is not None:
                return _status(ks.review_status, "InternalError", "review failed")
            attrs = (body.get("spec") or {}).get("resourceAttributes") or {}
            body["status"] = {"allowed": _review_allows(ks, c, attrs)}
            return web.json_response(body, status=201)
    return _status(404, "NotFound", "the server could not find the requested resource")


async def proxy(request: web.Request) -> web.StreamResponse:
    """The service's proxy: the request goes on to the API server as it came,
    unless the control API set an answer of the proxy's own."""
    ks = request.app[KUBE]
    if ks.proxy_answer == "redirect":
        raise web.HTTPFound(f"{ks.direct_url}/{request.match_info.get('tail', '')}")
    if ks.proxy_answer is not None:
        return _status(int(ks.proxy_answer), "Proxy", "the proxy's own answer")
    url = f"{ks.direct_url}/{request.match_info.get('tail', '')}"
    if request.query_string:
        url += "?" + request.query_string
    headers = {k: v for k, v in request.headers.items()
               if k.lower() in ("authorization", "accept", "content-type", "user-agent")}
    headers["X-Vx-Route"] = "proxy"
    ctx = ssl.create_default_context(cadata=ks.cluster_ca)
    async with aiohttp.ClientSession() as s:
        async with s.request(request.method, url, headers=headers, data=await request.read(),
                             ssl=ctx) as r:
            return web.Response(status=r.status, body=await r.read(),
                                content_type=r.content_type)


async def _hold(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """The silent server: reads until the client gives up, answers nothing."""
    try:
        while await reader.read(4096):
            pass
    finally:
        writer.close()


async def _start(app: web.Application) -> None:
    ks = app[KUBE]
    ks.tmpdir = tempfile.mkdtemp(prefix="devservice-kube-")
    cluster_key, cluster_cert = _make_ca("devservice cluster CA")
    service_key, service_cert = _make_ca("devservice service CA")
    rogue_key, rogue_cert = _make_ca("devservice rogue CA")
    ks.cluster_ca = _pem_cert(cluster_cert)
    ks.service_ca = _pem_cert(service_cert)
    ks.silent = await asyncio.start_server(_hold, "127.0.0.1", 0)
    ks.silent_url = f"https://127.0.0.1:{ks.silent.sockets[0].getsockname()[1]}"
    for tag, ca_key, ca_cert, handler in (
            ("apiserver", cluster_key, cluster_cert, apiserver),
            ("proxy", service_key, service_cert, proxy),
            ("rogue", rogue_key, rogue_cert, apiserver)):
        sub = web.Application()
        sub[KUBE] = ks
        sub.router.add_route("*", "/{tail:.*}", handler)
        runner = web.AppRunner(sub, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0,
                           ssl_context=_server_context(ks.tmpdir, tag, ca_key, ca_cert),
                           shutdown_timeout=0.5)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        url = f"https://127.0.0.1:{port}"
        if tag == "apiserver":
            ks.direct_url = url
        elif tag == "proxy":
            ks.proxy_url = url
        else:
            ks.rogue_url = url
        ks.runners.append(runner)


async def _stop(app: web.Application) -> None:
    ks = app[KUBE]
    if ks.silent is not None:
        ks.silent.close()
    for runner in ks.runners:
        await runner.cleanup()
    if ks.tmpdir:
        shutil.rmtree(ks.tmpdir, ignore_errors=True)


# ---- control --------------------------------------------------------------------

async def c_clusters(request: web.Request) -> web.Response:
    ks = request.app[KUBE]
    text = await request.text()
    b: Any = json.loads(text) if text.strip() else []
    ks.clusters = list(b if isinstance(b, list) else b.get("clusters", []))
    return plain([ks.view(c) for c in ks.clusters])


async def c_config(request: web.Request) -> web.Response:
    ks = request.app[KUBE]
    text = await request.text()
    b = json.loads(text) if text.strip() else {}
    if "pass_ttl" in b:
        ks.pass_ttl = float(b["pass_ttl"])
    if "pass_expires_at" in b:
        ks.pass_expires_at = None if b["pass_expires_at"] is None else int(b["pass_expires_at"])
    for key in KNOBS:
        if key in b:
            setattr(ks, key, b[key])
    return plain({"pass_ttl": ks.pass_ttl, "pass_expires_at": ks.pass_expires_at,
                  **{key: getattr(ks, key) for key in KNOBS}})


KNOBS = ("anonymous_version", "proxy_answer", "identity_status", "identity_groups",
         "review_status", "review_allow_all")


async def c_info(request: web.Request) -> web.Response:
    ks = request.app[KUBE]
    return plain({"direct_url": ks.direct_url, "proxy_url": ks.proxy_url,
                  "rogue_url": ks.rogue_url, "silent_url": ks.silent_url,
                  "cluster_ca": ks.cluster_ca, "service_ca": ks.service_ca,
                  "pass_counts": ks.pass_counts, "passes": ks.passes,
                  "api_requests": ks.api_requests})


def register(app: web.Application) -> None:
    """Adds this module's routes (service and /_control/) to the application."""
    app[KUBE] = KubeState()
    app.router.add_get("/api/vx/kube/clusters", list_clusters)
    app.router.add_post("/api/vx/kube/clusters/{tail:.+}", mint_pass)
    app.router.add_get("/_control/kube", c_info)
    app.router.add_post("/_control/kube/clusters", c_clusters)
    app.router.add_post("/_control/kube/config", c_config)
    app.on_startup.append(_start)
    app.on_cleanup.append(_stop)


def reset(app: web.Application) -> None:
    """Back to the start state (the control API's reset)."""
    app[KUBE].reset()
