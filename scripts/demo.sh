#!/usr/bin/env bash
# The demo: builds vx, starts the local dev service in demo mode (its SSH
# tunnels lead to `vx forward` in front of a loopback sshd), signs in through
# the device-code flow (the dev service approves by itself), lists and starts
# workspaces and runs a command on one over SSH. Everything stays in a
# temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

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
if [ -z "$why_no_ssh" ]; then
  echo "\$ vx ssh gpu-1 -- echo hello from gpu-1"
  $vx ssh gpu-1 -- echo hello from gpu-1
else
  echo "(vx ssh skipped: $why_no_ssh)"
fi
