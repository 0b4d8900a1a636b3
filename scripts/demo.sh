#!/usr/bin/env bash
# The demo: builds vx, starts the local dev service in demo mode (its SSH
# tunnels lead to `vx forward` in front of a loopback sshd), signs in through
# the device-code flow (the dev service approves by itself), lists and starts
# workspaces and runs a command on one over SSH. Everything stays in a
# temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh vx

demo=$(mktemp -d /tmp/vx-demo.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done; rm -rf "$demo"' EXIT
vx=build/vx

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# The workspaces' SSH side, as in production: the service's tunnel leads to
# `vx forward`, which relays to an sshd of our own on loopback. The workspace
# login is "orvanta"; without that user (only root may add it) the demo shows
# the rest.
ssh_args=()
why_no_ssh=""
if [ ! -x /usr/sbin/sshd ]; then
  why_no_ssh="no /usr/sbin/sshd"
elif ! id orvanta >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    useradd -M -d /tmp -s /bin/sh -p '*' orvanta || why_no_ssh="could not add user orvanta"
  else
    why_no_ssh="user orvanta does not exist and only root can add it"
  fi
fi
if [ -z "$why_no_ssh" ]; then
  chmod 711 "$demo"
  mkdir -m 755 "$demo/sshd"
  ssh-keygen -q -t ed25519 -N "" -f "$demo/sshd/host_key"
  install -m 644 /dev/null "$demo/sshd/authorized_keys"
  if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; fi
  sshd_port=$(free_port)
  cat >"$demo/sshd/sshd_config" <<EOF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $demo/sshd/host_key
AuthorizedKeysFile $demo/sshd/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PidFile none
LogLevel ERROR
EOF
  /usr/sbin/sshd -D -e -f "$demo/sshd/sshd_config" 2>"$demo/sshd.log" &
  pids+=($!)
  fwd_port=$(free_port)
  $vx forward -l "127.0.0.1:$fwd_port" -t "127.0.0.1:$sshd_port" 2>"$demo/forward.log" &
  pids+=($!)
  if wait_port "$sshd_port" && wait_port "$fwd_port"; then
    ssh_args=(--ssh-target "ws://127.0.0.1:$fwd_port/" --authorized-keys "$demo/sshd/authorized_keys")
  else
    why_no_ssh="sshd or vx forward did not start"
  fi
fi

mkfifo "$demo/ready"
/usr/bin/python3 -m devservice --demo "${ssh_args[@]}" >"$demo/ready" 2>"$demo/devservice.log" &
pids+=($!)
read -r word url <"$demo/ready"
[ "$word" = READY ] || { echo "dev service did not start" >&2; exit 1; }

export HOME="$demo/home" VX_NO_UPDATE_CHECK=1
unset VX_API_URL VX_SERVICE_TOKEN VX_CONFIG_DIR
mkdir -p "$HOME"

echo "\$ vx login --api $url --no-browser"
$vx login --api "$url" --no-browser
echo
echo "\$ vx status"
$vx status || true
echo
echo "\$ vx ls"
$vx ls
echo
echo "\$ vx start gpu-12 --wait"
$vx start gpu-12 --wait
echo
echo "\$ vx ls -o yaml"
$vx ls -o yaml
echo
echo "\$ vx sessions"
$vx sessions
echo
echo "\$ vx host"
$vx host
echo
# A terminal session on the shell host "web" (a real shell on the dev
# service's side), typed into through a pseudo-terminal of the demo's own.
echo "\$ vx host web    (typing: uname -s; echo hello from web)"
/usr/bin/python3 scripts/host-demo.py "$vx" web "uname -s" "echo hello from web"
echo
# A Windows desktop: vx writes an .rdp file for the local RDP client and waits
# for it on a loopback port; nothing connects here, so it is stopped once it waits.
echo "\$ vx host rdp --no-launch win-1    (stopped once it waits)"
$vx host rdp --no-launch win-1 2>"$demo/rdp.err" &
rdp_pid=$!
for _ in $(seq 100); do grep -q "^Open " "$demo/rdp.err" && break; sleep 0.1; done
kill -TERM "$rdp_pid"
wait "$rdp_pid" || true
cat "$demo/rdp.err"
echo
if [ -z "$why_no_ssh" ]; then
  echo "\$ vx ssh gpu-1 -- echo hello from gpu-1"
  $vx ssh gpu-1 -- echo hello from gpu-1
else
  echo "(vx ssh skipped: $why_no_ssh)"
fi
echo

# Kubernetes: the service shares two clusters, one of them behind its proxy.
# `vx kube login` merges it into a private kubeconfig; kubectl then runs
# `vx kube token` itself against the dev service's fake API server (the
# proxy's certificate comes from the dev service's own CA).
/usr/bin/python3 - "$url" "$demo/service-ca.pem" <<'PY'
import json, sys, urllib.request
url, ca = sys.argv[1], sys.argv[2]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
clusters = [{"id": "c-7f3a", "name": "team", "role": "edit", "region": "eu-west",
             "sharing": "shared", "namespaces": ["team-a", "team-b"], "proxy": True},
            {"id": "c-91bd", "name": "gpu-pool", "role": "admin", "region": "us-east",
             "status": "maintenance", "maintenance_note": "node upgrade until 14:00 UTC"}]
opener.open(urllib.request.Request(f"{url}/_control/kube/clusters", json.dumps(clusters).encode(),
                                   {"Content-Type": "application/json"})).read()
open(ca, "w").write(json.load(opener.open(f"{url}/_control/kube"))["service_ca"])
PY
echo "\$ vx kube"
$vx kube
echo
echo "\$ vx kube login team"
KUBECONFIG="$HOME/.kube/config" $vx kube login team
echo
if command -v kubectl >/dev/null; then
  echo "\$ kubectl get pods"
  PATH="$(cd "$(dirname "$vx")" && pwd):$PATH" SSL_CERT_FILE="$demo/service-ca.pem" \
    KUBECONFIG="$HOME/.kube/config" kubectl get pods
else
  echo "(kubectl get pods skipped: kubectl is not installed)"
fi
echo

# The service now serves a newer build for this platform: this one with a few
# bytes appended, under a higher version. A copy of vx replaces itself with it
# (build/vx stays as it is).
mkdir -m 755 "$demo/bin"
cp "$vx" "$demo/bin/vx"
/usr/bin/python3 - "$url" "$vx" <<'PY'
import base64, hashlib, json, subprocess, sys, urllib.request
url, vx = sys.argv[1], sys.argv[2]
_, version, platform = subprocess.run([vx, "version"], capture_output=True, text=True).stdout.split()
system, arch = platform.strip("()").split("/")
target = f"vx-{system}-{arch}" + (".exe" if system == "windows" else "")
major, minor, _ = map(int, version.split("."))
newer = f"{major}.{minor + 1}.0"
build = open(vx, "rb").read() + f"\n# vx {newer} (demo)\n".encode()
def control(path, body):
    req = urllib.request.Request(f"{url}/_control/{path}", json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
    urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req).read()
control("files", {"name": target, "data_b64": base64.b64encode(build).decode()})
control("manifest", {"doc": {"version": newer, "data": {target: hashlib.sha256(build).hexdigest()},
                             "whatsNew": [{"since": newer, "text": "Updates itself from the service."}]}})
PY
echo "\$ vx update"
"$demo/bin/vx" update
