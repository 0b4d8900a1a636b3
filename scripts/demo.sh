#!/usr/bin/env bash
# The demo: builds vx, starts the local dev service in demo mode, signs in
# through the device-code flow (the dev service approves by itself) and lists
# the workspaces. Everything stays in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

demo=$(mktemp -d /tmp/vx-demo.XXXXXX)
mkfifo "$demo/ready"
/usr/bin/python3 -m devservice --demo >"$demo/ready" 2>"$demo/devservice.log" &
svc=$!
trap 'kill $svc 2>/dev/null; wait $svc 2>/dev/null; rm -rf "$demo"' EXIT
read -r word url <"$demo/ready"
[ "$word" = READY ] || { echo "dev service did not start" >&2; exit 1; }

export HOME="$demo/home" VX_NO_UPDATE_CHECK=1
unset VX_API_URL VX_SERVICE_TOKEN VX_CONFIG_DIR
mkdir -p "$HOME"
vx=build/vx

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
