"""vx update and the daily update check, on a copy of the built vx in a
private directory, against the dev service's manifest and downloads."""
import hashlib
import json
import os
import pty
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

TARGET = "vx-linux-amd64"
NEWER = "999.0.0"
NOTES = [{"since": "1.0.0", "text": "already seen"},
         {"since": "998.0.0", "text": "faster\tstarts"},
         {"since": NEWER, "text": "smaller"},
         {"since": "1000.0.0", "text": "not yet"}]


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def copy(vx, vx_bin):
    """A copy of the built vx that may replace itself, alone in a directory that
    other users may enter (some tests run it as another user)."""
    d = Path(tempfile.mkdtemp(prefix="vx-update-test-"))
    d.chmod(0o755)
    exe = d / "vx"
    shutil.copyfile(vx_bin, exe)
    exe.chmod(0o755)
    yield exe
    shutil.rmtree(d, ignore_errors=True)


def version_of(vx) -> str:
    return vx.run("version").stdout.split()[1]


def serve(service, build: bytes, version=NEWER, digest=None, notes=NOTES, **file_options):
    service.set_manifest({"version": version, "whatsNew": notes,
                          "data": {TARGET: digest or sha(build), "vx-other-os": "0" * 64}})
    service.set_file(TARGET, build, **file_options)


def run(vx, exe, *args, env=None, unset=(), **kw):
    full = vx.base_env()
    full.update(env or {})
    for k in unset:
        full.pop(k, None)
    return subprocess.run([str(exe), *args], env=full, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60, **kw)


def run_on_terminal(vx, exe, *args, env=None, unset=("VX_NO_UPDATE_CHECK",)):
    """Runs with standard error on a pseudo-terminal; returns (status, stdout, the
    terminal's bytes, seconds taken)."""
    full = vx.base_env()
    full.update(env or {})
    for k in unset:
        full.pop(k, None)
    master, slave = pty.openpty()
    started = time.monotonic()
    p = subprocess.Popen([str(exe), *args], env=full, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the last holder of the terminal has closed it
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    out = p.stdout.read().decode()
    status = p.wait(30)
    return status, out, seen.decode(errors="replace"), time.monotonic() - started


def leftovers(exe):
    return sorted(p.name for p in exe.parent.iterdir() if p.name != exe.name)


# --- vx update --------------------------------------------------------------------

def test_update_replaces_the_copy_and_the_new_copy_runs(vx, copy, vx_bin):
    old = vx_bin.read_bytes()
    new = old + b"\n# a newer build\n"
    serve(vx.service, new)
    v = version_of(vx)
    vx.config_dir.mkdir(parents=True)
    (vx.config_dir / "update.json").write_text(json.dumps({"seen_notes": "1.0.0"}))

    r = run(vx, copy, "update")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (f"Updated vx {v} to {NEWER}.\n\nNew in vx:\n"
                        "  - faster starts\n  - smaller\n")
    assert copy.read_bytes() == new
    assert stat.S_IMODE(copy.stat().st_mode) == 0o755
    assert leftovers(copy) == ["vx.old"]
    assert (copy.parent / "vx.old").read_bytes() == old
    state = json.loads((vx.config_dir / "update.json").read_text())
    assert (state["api"], state["current"], state["latest"]) == (vx.service.url, sha(new), sha(new))
    assert (state["latest_version"], state["seen_notes"]) == (NEWER, NEWER)
    got = vx.service.requests(path=f"/vx/{TARGET}")
    assert [("Authorization" in q["headers"], "VX-Proof" in q["headers"]) for q in got] == \
        [(False, False)]

    # The new build runs; a quiet command leaves the old one, a checked one removes it.
    assert run(vx, copy, "version").stdout == f"vx {v} (linux/amd64)\n"
    assert leftovers(copy) == ["vx.old"]
    run(vx, copy, "status")
    assert leftovers(copy) == []

    # Already the served build: nothing downloaded, the notes were shown once.
    r = run(vx, copy, "update")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"vx {v} is up to date.\n", "")
    assert len(vx.service.requests(path=f"/vx/{TARGET}")) == 1


def test_update_shows_unseen_notes_when_already_up_to_date(vx, copy, vx_bin):
    serve(vx.service, vx_bin.read_bytes(), version=version_of(vx))
    (vx.config_dir).mkdir(parents=True)
    (vx.config_dir / "update.json").write_text(json.dumps({"seen_notes": "998.0.0"}))
    r = run(vx, copy, "update")
    assert r.stdout == f"vx {version_of(vx)} is up to date.\n"  # no note up to 1.0.x unseen
    (vx.config_dir / "update.json").unlink()
    r = run(vx, copy, "update")
    assert r.stdout == f"vx {version_of(vx)} is up to date.\n\nNew in vx:\n  - already seen\n"
    assert vx.service.requests(path=f"/vx/{TARGET}") == []


@pytest.mark.parametrize("version", ["", "bad", "current"])
def test_update_line_without_a_newer_version(vx, copy, vx_bin, version):
    new = vx_bin.read_bytes() + b"\0"
    serve(vx.service, new, version=version_of(vx) if version == "current" else version, notes=[])
    r = run(vx, copy, "update")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Updated vx.\n", "")


def ignore_file_size_signal_and_cap_files():
    # Stands in for a full disk: a write past the cap fails (EFBIG) as one
    # past the disk's end would (ENOSPC).
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


FAILURES = {
    "wrong digest": ({"digest": "ab" * 32}, {},
                     "vx: download failed: checksum does not match the host's manifest\n"),
    "short body": ({"truncate": 100000}, {}, re.compile(
        r'vx: download failed: Get ".*/vx/vx-linux-amd64": read body: .*\n')),
    "not served": ({"status": 404}, {}, "vx: download failed: HTTP 404\n"),
    "disk full": ({}, {"preexec_fn": ignore_file_size_signal_and_cap_files}, re.compile(
        r'vx: download failed: Get ".*": write .*/\.vx-update-[0-9a-f]+: File too large\n')),
    "directory not writable": ({}, {"preexec_fn": as_nobody}, re.compile(
        r"vx: cannot write to (.*): create \1/\.vx-update-[0-9a-f]+: Permission denied\n"
        r"Reinstall with:  f=\$\(mktemp\) && curl -fsSLo \"\$f\" (http://127\.0\.0\.1:\d+/vx/"
        + TARGET + r") && sudo install -m 0755 \"\$f\" \1/vx\n")),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failed_update_keeps_the_old_build_and_no_temporary_file(vx, copy, vx_bin, case):
    serve_options, run_options, want = FAILURES[case]
    if case == "directory not writable" and os.geteuid() != 0:
        copy.parent.chmod(0o555)
        run_options = {}
    # (As root, whom no mode stops, the copy runs as nobody instead.)
    old = copy.read_bytes()
    serve(vx.service, old + b"\n# a newer build\n", **serve_options)
    r = run(vx, copy, "update", **run_options)
    assert (r.returncode, r.stdout) == (1, "")
    if isinstance(want, str):
        assert r.stderr == want
    else:
        assert want.fullmatch(r.stderr), r.stderr
    assert copy.read_bytes() == old
    assert stat.S_IMODE(copy.stat().st_mode) == 0o755
    assert leftovers(copy) == []
    assert not (vx.config_dir / "update.json").exists()
    if case == "directory not writable":
        # The reinstall hint downloads what the service really serves.
        url = want.fullmatch(r.stderr).group(2)
        status, _, body = vx.service.http("GET", url[len(vx.service.url):])
        assert (status, body) == (200, old + b"\n# a newer build\n")


def dpkg_database(root: Path, lists: dict) -> Path:
    """A dpkg database with one info/<package>.list per entry."""
    (root / "info").mkdir(parents=True)
    for package, paths in lists.items():
        (root / "info" / f"{package}.list").write_text("".join(f"{p}\n" for p in paths))
    return root


@pytest.mark.parametrize("version,what", [(NEWER, f"vx {NEWER}"), ("", "a new build of vx")])
def test_update_leaves_a_packaged_vx_to_the_package_manager(vx, copy, tmp_path, version, what):
    old = copy.read_bytes()
    serve(vx.service, old + b"\n# a newer build\n", version=version)
    admin = dpkg_database(tmp_path / "dpkg", {
        "coreutils": ["/usr/bin/ls"],
        "vx:amd64": ["/.", str(copy.parent), str(copy)]})
    r = run(vx, copy, "update", env={"DPKG_ADMINDIR": str(admin)})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"vx: {what} is available; {copy} belongs to the vx package, so install it "
                        "with the package manager (apt), not `vx update`\n")
    assert copy.read_bytes() == old and leftovers(copy) == []
    assert vx.service.requests(path=f"/vx/{TARGET}") == []
    # A build the package did not install is updated as usual.
    admin_other = dpkg_database(tmp_path / "other", {"vx": ["/usr/bin/vx"]})
    r = run(vx, copy, "update", env={"DPKG_ADMINDIR": str(admin_other)})
    assert r.returncode == 0, r.stderr
    assert copy.read_bytes() != old


@pytest.mark.parametrize("manifest,want", [
    (None, "vx: cannot check {url} for a newer vx: manifest.json returned HTTP 404\n"),
    ({"data": {"vx-windows-amd64.exe": "a" * 64}}, "vx: {url} does not serve vx for linux/amd64\n"),
    ({"data": {TARGET: "A" * 64}}, "vx: {url} does not serve vx for linux/amd64\n"),
    ({"data": {TARGET: 5}}, "vx: cannot check {url} for a newer vx: manifest.json: "
                            'the digest of "vx-linux-amd64" is not a string\n'),
])
def test_update_refuses_what_the_manifest_does_not_serve(vx, copy, manifest, want):
    if manifest is not None:
        vx.service.set_manifest(manifest)
    r = run(vx, copy, "update")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want.format(url=vx.service.url))
    assert vx.service.requests(path=f"/vx/{TARGET}") == []


def test_update_takes_no_arguments(vx, copy):
    r = run(vx, copy, "update", "now")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "vx: usage: vx update\n")
    assert vx.service.requests() == []


def test_update_progress_on_a_terminal(vx, copy, vx_bin):
    new = vx_bin.read_bytes() + b"\n# a newer build\n"
    # About two seconds in 64 KiB pieces, so the bar is drawn more than once.
    serve(vx.service, new, delay=2 / (len(new) / 65536))
    status, out, term, _ = run_on_terminal(vx, copy, "update", unset=())
    assert status == 0
    assert out.startswith(f"Updated vx {version_of(vx)} to {NEWER}.\n")
    total = f"{len(new) / (1 << 20):.1f} MiB"
    frames = [f for f in term.split("\r") if f.strip()]
    assert len(frames) >= 2, term
    for f in frames:
        assert re.fullmatch(r"\[[#-]+\] +\d+%  \S+ \S+ of " + re.escape(total) + r"  \S+ \S+/s *",
                            f), f
    # Wiped at the end: only blanks after the last carriage return but one.
    assert re.search(r"\r +\r$", term), term[-200:]


# --- the daily check --------------------------------------------------------------

def manifest_requests(service):
    return len(service.requests(path="/vx/manifest.json"))


def notice(v):
    return f"\x1b[31mvx: version {NEWER} is available (you have {v}). Run `vx update`.\x1b[0m\r\n"


def test_notice_once_a_day_per_api_base_on_a_terminal(vx, copy, vx_bin):
    serve(vx.service, vx_bin.read_bytes() + b"new")
    v = version_of(vx)

    # Standard error not a terminal: no check at all.
    r = run(vx, copy, "status", unset=("VX_NO_UPDATE_CHECK",))
    assert r.stderr == "" and manifest_requests(vx.service) == 0

    # On a terminal: one request, then a notice on every checked command.
    for _ in range(2):
        status, out, term, _ = run_on_terminal(vx, copy, "status")
        assert (status, out, term) == (1, "Not logged in. Run `vx login`.\n", notice(v))
        assert manifest_requests(vx.service) == 1
    # Quiet commands neither check nor notice.
    assert run_on_terminal(vx, copy, "version")[2] == ""

    # Another API base is checked at once; it serves nothing for this build.
    other = vx.service.url.replace("127.0.0.1", "localhost")
    vx.service.set_manifest({"data": {}})
    assert run_on_terminal(vx, copy, "status", env={"VX_API_URL": other})[2] == ""
    assert manifest_requests(vx.service) == 2
    state = json.loads((vx.config_dir / "update.json").read_text())
    assert (state["api"], state["latest"]) == (other, "")

    # A day later the first base is asked again; colour off with NO_COLOR.
    serve(vx.service, vx_bin.read_bytes() + b"new", version="")
    state["api"], state["checked"] = vx.service.url, "2020-01-01T00:00:00Z"
    (vx.config_dir / "update.json").write_text(json.dumps(state))
    _, _, term, _ = run_on_terminal(vx, copy, "status", env={"NO_COLOR": "1"})
    assert term == "vx: an update is available. Run `vx update`.\r\n"
    assert manifest_requests(vx.service) == 3

    # Updated: the notice stops without another request.
    assert run(vx, copy, "update").returncode == 0
    assert run_on_terminal(vx, copy, "status")[2] == ""
    assert manifest_requests(vx.service) == 4  # the one vx update made


def test_switched_off_check_still_removes_the_old_build(vx, copy, vx_bin):
    serve(vx.service, vx_bin.read_bytes() + b"new")
    (copy.parent / "vx.old").write_bytes(b"old")
    status, _, term, _ = run_on_terminal(vx, copy, "status", unset=())
    assert (status, term) == (1, "")
    assert leftovers(copy) == []
    assert manifest_requests(vx.service) == 0


def test_slow_manifest_holds_a_command_two_seconds_at_most(vx, copy, vx_bin):
    build = vx_bin.read_bytes() + b"new"
    vx.service.set_manifest({"version": NEWER, "data": {TARGET: sha(build)}}, delay=20)
    status, out, term, took = run_on_terminal(vx, copy, "status")
    assert (status, term) == (1, "")
    assert took < 10, took  # the rest of the manifest comes after 20 s
    state = json.loads((vx.config_dir / "update.json").read_text())
    assert (state["api"], state["latest"]) == (vx.service.url, "")
    # The failed check counts for the day.
    run_on_terminal(vx, copy, "status")
    assert manifest_requests(vx.service) == 1


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_interrupted_download_leaves_the_old_build_and_no_temporary_file(vx, copy, sig):
    old = copy.read_bytes()
    # The first 64 KiB, then nothing for ten minutes: only a download that the
    # interrupt cancels ends in time.
    serve(vx.service, old + b"\n# a newer build\n", delay=600)
    p = subprocess.Popen([str(copy), "update"], env=vx.base_env(), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The temporary file exists before the download is asked for.
        vx.service.wait_requests(path=f"/vx/{TARGET}", timeout=30)
        assert [n for n in leftovers(copy) if n.startswith(".vx-update-")]
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
        assert (p.returncode, out, err) == (128 + sig, "", "")
    finally:
        p.kill()
        p.wait()
    assert copy.read_bytes() == old
    assert leftovers(copy) == []
