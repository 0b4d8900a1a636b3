"""Installing vx: bash completion driven as bash drives it, the manual page,
`cmake --install` and the Debian package built by scripts/package.sh."""
import os
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]

# Runs the completion function the way bash does on Tab: COMP_WORDS holds the
# line, COMP_CWORD the word under the cursor; COMPREPLY is printed NUL-separated.
DRIVER = r'''
source <("$VX_UNDER_TEST" completion bash)
COMP_WORDS=("$@")
COMP_CWORD=$(( $# - 1 ))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
_vx_complete
(( ${#COMPREPLY[@]} )) && printf '%s\0' "${COMPREPLY[@]}"
exit 0
'''


def complete(vx, *words, env=None):
    """COMPREPLY for the command line `vx words...`, the last word being the
    one under the cursor (often "")."""
    bindir = vx.home / "bin"
    bindir.mkdir(exist_ok=True)
    link = bindir / "vx"
    if not link.exists():
        link.symlink_to(vx.bin)
    full = vx.base_env()
    full["PATH"] = f"{bindir}:{full.get('PATH', '')}"
    full["VX_UNDER_TEST"] = str(vx.bin)
    full.update(env or {})
    r = subprocess.run(["bash", "-c", DRIVER, "bash", "vx", *words], env=full,
                       capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    out = r.stdout.decode()
    return out.split("\0")[:-1] if out else []


def read_back(word):
    """What bash makes of a reply once it is on the command line."""
    r = subprocess.run(["bash", "-c", f"printf '%s' {word}"], capture_output=True, text=True,
                       timeout=10)
    return r.stdout


WORD_CASES = [
    (["s"], ["status", "sessions", "start", "stop", "ssh", "ssh-proxy"]),
    (["h"], ["host", "help"]),
    (["kube", ""], ["login", "doctor", "token"]),
    (["host", "rdp", "-"], ["--no-launch"]),
    (["start", "gpu-1", "--"], ["--wait", "--timeout"]),
    (["login", "--service", ""], ["--api"]),
    (["ls", "-o", ""], ["json", "yaml", "name"]),
    (["sessions", "-o", "y"], ["yaml"]),
    (["help", "ku"], ["kube"]),
    (["ssh", "gpu-1", "-"], []),
]


@pytest.mark.parametrize("words,expected", WORD_CASES,
                         ids=[" ".join(w) for w, _ in WORD_CASES])
def test_bash_completes_words_flags_and_output_formats(vx, words, expected):
    assert complete(vx, *words) == expected


def test_bash_completes_names_from_the_service_quoted(vx):
    vx.login()
    evil = "gpu$(touch pwned)'x"
    vx.service.seed_workspaces([{"name": "gpu-1"}, {"name": "gpu 2"}, {"name": evil},
                                {"name": "other"}])
    vx.service.stub("GET", "/api/vx/hosts", [{"id": 1, "display_name": "web-1"},
                                             {"id": 2, "display_name": "db"}])
    vx.service.stub("GET", "/api/vx/kube/clusters", [{"id": "c-7", "name": "prod"}])

    reply = complete(vx, "ssh", "gp")
    assert [read_back(w) for w in reply] == ["gpu-1", "gpu 2", evil]
    assert not (vx.home / "pwned").exists()
    assert complete(vx, "start", "'gpu ") == ["gpu\\ 2"]
    assert complete(vx, "host", "") == ["console", "rdp", "web-1", "db"]
    assert complete(vx, "host", "console", "w") == ["web-1"]
    assert complete(vx, "kube", "login", "") == ["prod"]
    assert complete(vx, "kube", "token", "") == ["c-7"]
    # One list per Tab press, and no update check or other call beside it.
    paths = [r["path"] for r in vx.service.requests()]
    assert paths.count("/api/vx/workspaces") == 2 and len(paths) == 6, paths


def test_bash_completes_nothing_without_the_service(vx, tmp_path):
    # Signed out: no prompt, no message, no reply.
    assert complete(vx, "ssh", "") == []
    vx.login()
    vx.service.seed_workspaces([{"name": "gpu-1"}])
    assert complete(vx, "ssh", "") == ["gpu-1"]
    # The service gone: a refused connection, and a service that never answers.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    assert complete(vx, "ssh", "", env={"VX_API_URL": f"http://127.0.0.1:{port}"}) == []
    vx.service.fail("GET", "/api/vx/workspaces", 200,
                    body={"success": True, "data": [{"name": "late"}]}, delay=6)
    assert complete(vx, "ssh", "") == []
    # vx itself says nothing either: no error, and no expiry warning for a
    # token that is about to run out.
    vx.service.clear_failures()
    vx.login(exp_in=3600)
    r = vx.run("__complete", "bash", "1", "ssh")
    assert (r.returncode, r.stdout, r.stderr) == (0, "gpu-1\n", "")
    r = vx.run("__complete", "bash", "1", "ssh", env={"VX_API_URL": f"http://127.0.0.1:{port}"})
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def build_dir(vx_bin):
    d = Path(vx_bin).resolve().parent
    if not (d / "CMakeCache.txt").exists():
        pytest.skip(f"{vx_bin} is not in a CMake build directory")
    return d


def test_man_page_renders_cleanly_and_matches_the_help_screen(vx_bin):
    page = build_dir(vx_bin) / "share" / "vx.1"
    r = subprocess.run(["groff", "-ww", "-man", "-z", str(page)], capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, "")
    env = dict(os.environ, LC_ALL="C", MANWIDTH="200", MAN_DISABLE_SECCOMP="1")
    r = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True,
                       env=env)
    assert (r.returncode, r.stderr) == (0, "")
    rendered = " ".join(r.stdout.split())
    help_text = subprocess.run([str(vx_bin), "help"], capture_output=True, text=True).stdout
    synopses = [line[2:].split("  ")[0].strip() for line in help_text.splitlines()
                if line.startswith("  vx ")]
    assert len(synopses) > 20
    for s in synopses:
        assert " ".join(s.split()) in rendered, s
    # The pages and the help screen come from one table: no hidden command leaks.
    assert "forward" not in rendered and "__complete" not in rendered


def test_cmake_install_puts_files_where_the_conventions_say(vx_bin, tmp_path):
    build = build_dir(vx_bin)
    prefix = tmp_path / "prefix"
    r = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    assert installed == ["bin/vx", "share/bash-completion/completions/vx",
                         "share/fish/vendor_completions.d/vx.fish", "share/man/man1/vx.1",
                         "share/zsh/vendor-completions/_vx"]
    script = subprocess.run([str(vx_bin), "completion", "bash"], capture_output=True).stdout
    assert (prefix / "share/bash-completion/completions/vx").read_bytes() == script
    r = subprocess.run([str(prefix / "bin/vx"), "version"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("vx ")


@pytest.mark.skipif(shutil.which("dpkg-deb") is None, reason="dpkg-deb is Debian's")
def test_package_installs_into_a_throwaway_root_and_runs(vx_bin, tmp_path):
    build = build_dir(vx_bin)
    out = tmp_path / "out"
    r = subprocess.run(["bash", str(REPO_ROOT / "scripts/package.sh"), str(build), str(out)],
                       capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, VX_PACKAGE_LINTIAN="0"))
    assert r.returncode == 0, r.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1
    fields = subprocess.run(["dpkg-deb", "-f", str(debs[0]), "Package", "Depends"],
                            capture_output=True, text=True).stdout
    assert fields.startswith("Package: vx\n")
    depends = [d.strip() for d in fields.split("Depends:", 1)[1].split(",")]
    assert "openssh-client" in depends
    # Linked statically, so never asked for: OpenSSL, libfyaml, libstdc++.
    assert not [d for d in depends if d.startswith(("libssl", "libfyaml", "libstdc++"))]

    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", str(debs[0]), str(root)], check=True)
    # The C library is a dependency exactly when the program loads it (Linux
    # builds link it in; a sanitizer build would not).
    dynamic = subprocess.run(["objdump", "-p", str(root / "usr/bin/vx")], capture_output=True,
                             text=True, check=True).stdout
    loads_libc = any(line.split() == ["NEEDED", "libc.so.6"] for line in dynamic.splitlines())
    assert loads_libc == any(d.startswith("libc6 (>= ") for d in depends), (depends, loads_libc)
    for f in ["usr/bin/vx", "usr/share/man/man1/vx.1.gz", "usr/share/bash-completion/completions/vx",
              "usr/share/zsh/vendor-completions/_vx", "usr/share/fish/vendor_completions.d/vx.fish",
              "usr/share/doc/vx/copyright"]:
        assert (root / f).is_file(), f
    r = subprocess.run([str(root / "usr/bin/vx"), "version"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("vx 1."), r
