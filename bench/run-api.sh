#!/usr/bin/env bash
# The phone API under load: `wrk` with 50 connections for 20 s each against GET /api/status,
# GET /api/queue?deck=all&n=8 and GET /api/thumb/{id} (already rendered), from a paired
# client on the local network, once idle and once while rescans run back to back; and the
# same thumbnail file served by `python3 -m http.server` as a static-file floor.
# The store holds about 200,000 items from a generated tree (made once, kept).
#
#   bench/run-api.sh [TREE=/tmp/qm-api-tree] [SECONDS=20]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-/tmp/qm-api-tree}
secs=${2:-20}
build=${BUILD:-$here/../build-bench}
conns=50
command -v wrk >/dev/null || { echo "run-api: wrk is missing (scripts/install-deps)" >&2; exit 1; }
cmake -S "$here/.." -B "$build" -G Ninja -DQM_BENCH=ON -DQM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" quillmoss gen_tree >/dev/null

if [ ! -e "$tree.complete" ]; then
  rm -rf "$tree"
  # 450,000 files in 22,500 folders come out at about 200,000 findings.
  "$build/bench/gen_tree" "$tree" 450000 22500
  vips gaussnoise "$tree/Pictures/bench-photo.jpg" 4000 3000
  touch "$tree.complete"
fi

# A free port, and the address a phone on the network would use (loopback when there is none).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
lan=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -m1 -E '^[0-9]+\.' || true)
host=${lan:-127.0.0.1}
work=$(mktemp -d)
source "$here/agent.sh"
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "${floor_pid:-}" ] && kill "$floor_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_agent
local_url="http://127.0.0.1:$port"
status() { curl -sf "$local_url/api/status"; }
wait_first_scan
items=$(json 'd["counts"]["all"]' <<<"$s")
echo "items in the store: $items"

token=$(json 'd["lan_token"]' <"$tree/.quillmoss-data/config.json")
cookie="Cookie: quillmoss_lan=$token"
base="http://$host:$port"
id=$(sqlite3 "$tree/.quillmoss-data/state.db" "SELECT id FROM items WHERE path='$tree/Pictures/bench-photo.jpg'")
for _ in $(seq 100); do
  code=$(curl -s -o "$work/thumb.jpg" -w '%{http_code}' -H "$cookie" "$base/api/thumb/$id")
  [ "$code" = 200 ] && break
  sleep 0.2
done
[ "$code" = 200 ] || { echo "run-api: the thumbnail never rendered ($code)" >&2; exit 1; }
curl -sf -H "$cookie" "$base/api/status" >/dev/null || { echo "run-api: $base refuses the paired client" >&2; exit 1; }
# Steady state: the loop's first tick, a minute after the first scan, gives the scan's
# memory back; and each route has answered once.
echo "settling for the loop's first tick ..."
sleep 65
for p in "/api/status" "/api/queue?deck=all&n=8"; do curl -sf -o /dev/null -H "$cookie" "$base$p"; done

# One wrk run; prints "req/s p99 errors".
load() {
  local out
  out=$(wrk -t2 -c$conns -d"${secs}s" --latency -H "$2" "$1")
  awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = $2 }
    /Non-2xx/ { err += $NF }
    /Socket errors/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    END { printf "%s %s %d\n", rps, p99, err }' <<<"$out"
}
row() { read -r rps p99 err <<<"$2"; printf '%-34s %10s req/s   p99 %-9s errors %s\n' "$1" "$rps" "$p99" "$err"; }

paths=("/api/status" "/api/queue?deck=all&n=8" "/api/thumb/$id")
echo
echo "idle ($conns connections, ${secs} s each, client $host)"
declare -A idle
for p in "${paths[@]}"; do
  idle[$p]=$(load "$base$p" "$cookie")
  row "GET $p" "${idle[$p]}"
done

echo
echo "during rescans"
rescans() {
  while :; do
    curl -s -o /dev/null -X POST -H 'X-Quillmoss: 1' "$local_url/api/rescan"
    sleep 0.2
  done
}
for p in "${paths[@]}"; do
  rescans & loop=$!
  sleep 1
  r=$(load "$base$p" "$cookie")
  busy=$(status | json 'd["scanning"]')
  kill "$loop"; wait "$loop" 2>/dev/null || true
  row "GET $p" "$r"
  [ "$busy" = True ] || echo "  (note: no scan was running when this run ended)"
  until [ "$(status | json 'd["scanning"]')" = False ]; do sleep 0.5; done
done

echo
mkdir "$work/static"
cp "$work/thumb.jpg" "$work/static/thumb.jpg"
fport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
(cd "$work/static" && exec python3 -m http.server "$fport" --bind "$host" >/dev/null 2>&1) &
floor_pid=$!
until curl -sf -o /dev/null "http://$host:$fport/thumb.jpg"; do sleep 0.2; done
floor=$(load "http://$host:$fport/thumb.jpg" "X-Bench: 1")
row "python3 -m http.server (floor)" "$floor"
read -r ours _ _ <<<"${idle[/api/thumb/$id]}"
read -r theirs _ _ <<<"$floor"
printf 'cached thumbnail: %.2f x the static-file floor (%s bytes)\n' "$(echo "$ours / $theirs" | bc -l)" \
  "$(stat -c %s "$work/thumb.jpg")"
