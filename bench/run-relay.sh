#!/usr/bin/env bash
# Phone requests through the relay against the same requests straight to the agent on the
# local network: 100 concurrent clients for SECONDS each way, in one run, with the ratio of
# throughput, and every answer checked against its own request (lost or mismatched
# responses are counted). The agent is linked to the stand-in cloud service on loopback.
#
#   bench/run-relay.sh [SECONDS=15] [CONNS=100]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
secs=${1:-15}
conns=${2:-100}
build=${BUILD:-$here/../build-bench}
cmake -S "$here/.." -B "$build" -G Ninja -DQM_BENCH=ON -DQM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" quillmoss quillmoss-cloud >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])'; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home=$work/home
mkdir -p "$home/Downloads"
for i in $(seq 1 40); do head -c $((1000 + i)) /dev/zero >"$home/Downloads/file-$i.pdf"; done

cloud_port=$(free_port)
cloud=http://127.0.0.1:$cloud_port
"$build/quillmoss-cloud" --port "$cloud_port" --data "$work/cloud" --base-url "$cloud" --interval 1 \
  >"$work/cloud.out" 2>&1 &
pids+=($!)
port=$(free_port)
QUILLMOSS_NO_BROWSER=1 QUILLMOSS_CLOUD=$cloud "$build/quillmoss" --demo "$home" --port "$port" \
  >"$work/agent.out" 2>&1 &
pids+=($!)
local_url=http://127.0.0.1:$port
until curl -sf "$local_url/api/status" 2>/dev/null | json 'd["last_scan"] > 0' 2>/dev/null | grep -q True; do sleep 0.2; done

code=$(curl -sf -X POST -H 'X-Quillmoss: 1' "$local_url/local/link" | json 'd["user_code"]')
curl -sf -o /dev/null -X POST "$cloud/link" --data-urlencode "email=bench@example.com" \
  --data-urlencode "code=$code" --data-urlencode "decision=approve"
until curl -sf "$local_url/api/status" | json 'd["relay"]' | grep -q True; do sleep 0.2; done

# The phone's side of the relay: follow the pairing link once and keep the service's cookie.
pair=$(curl -sf -X POST -H 'X-Quillmoss: 1' "$local_url/local/pair" | json 'd["url"]')
app=$(curl -s -L -c "$work/jar" -o /dev/null -w '%{url_effective}' "$pair")
relay_api="${app%/*}/api/"
# (curl marks HttpOnly cookies with a "#HttpOnly_" prefix, which would read as a comment)
relay_cookie=$(sed 's/^#HttpOnly_//' "$work/jar" |
  awk '!/^#/ && NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}')

# The direct side: a paired phone on the local network (loopback when there is none).
lan=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -m1 -E '^[0-9]+\.' || true)
token=$(json 'd["lan_token"]' <"$home/.quillmoss-data/config.json")
direct_api="http://${lan:-127.0.0.1}:$port/api/"

echo "relay: $relay_api   direct: $direct_api   ($conns clients, ${secs}s each)"
direct=$(node "$here/relay_load.mjs" "$direct_api" "quillmoss_lan=$token" "$conns" "$secs")
relayed=$(node "$here/relay_load.mjs" "$relay_api" "$relay_cookie" "$conns" "$secs")
echo "direct : $direct"
echo "relayed: $relayed"
python3 - "$direct" "$relayed" <<'PY'
import json, sys
d, r = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"relay throughput / direct = {r['rps'] / max(d['rps'], 1):.2f}  (target >= 0.50); "
      f"lost or failed: {r['failed']}, mismatched: {r['mismatched']}")
PY
