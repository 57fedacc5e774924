#!/usr/bin/env bash
# The phone API under heavy load from loopback: `wrk -t2 -c200 --latency`, its requests
# alternating between GET /api/queue?deck=all&n=30 and GET /api/status, once with the agent
# quiet and once while rescans of the whole home folder run back to back; with the agent's
# resident memory (VmRSS, sampled every second) through each run, and the ratio of the p99
# latencies. Non-2xx answers and socket errors must be zero.
# The home folder is generated once (FILES small files plus gen_tree's 2,000 large ones) and
# kept.
#
#   FILES=200000 SECONDS_PER_RUN=60 SETTLE=65 bench/run-load.sh
#   FILES=5000 SECONDS_PER_RUN=5 SETTLE=0 bench/run-load.sh      # a quick look
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=${FILES:-200000}
secs=${SECONDS_PER_RUN:-60}
# The loop's first tick, a minute after the first scan, gives the scan's memory back; the
# runs start after it so that the memory figures show the steady state.
settle=${SETTLE:-65}
conns=${CONNS:-200}
tree=${TREE:-/tmp/qm-load-tree-$files}
build=${BUILD:-$here/../build-bench}
command -v wrk >/dev/null || { echo "run-load: wrk is missing (scripts/install-deps)" >&2; exit 1; }
source "$here/load-tree.sh"
source "$here/agent.sh"
bg=()
cleanup() {
  for p in "${bg[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_agent
base="http://127.0.0.1:$port"
scanning() { curl -sf "$base/api/status" | json 'd["scanning"]'; }

t0=$(date +%s)
wait_first_scan
echo "first scan: $(($(date +%s) - t0)) s, $(json 'd["counts"]["all"]' <<<"$s") items in the store"
if [ "$settle" -gt 0 ]; then
  echo "settling for ${settle} s (the loop's first tick) ..."
  sleep "$settle"
fi

cat >"$work/rotate.lua" <<'EOF'
-- Alternates between the two screens a phone polls.
local paths = { "/api/queue?deck=all&n=30", "/api/status" }
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[i % #paths + 1])
end
EOF
# Pages left untouched through the settling minute (the program's own, the database's) may
# have been dropped from memory meanwhile; a short burst brings them back, so that the quiet
# run measures the agent rather than the disk.
wrk -t2 -c"$conns" -d3s -s "$work/rotate.lua" "$base" >/dev/null

# VmRSS in KiB once a second into $1 until killed.
sample_rss() {
  while :; do
    awk '/^VmRSS/ { print $2 }' "/proc/$agent_pid/status" >>"$1" 2>/dev/null || true
    sleep 1
  done
}

# Back-to-back rescans: a new one as soon as the last has finished; counts them in $1.
rescans() {
  local n=0
  while :; do
    if [ "$(scanning 2>/dev/null)" = False ]; then
      curl -sf -o /dev/null -X POST -H 'X-Quillmoss: 1' "$base/api/rescan" && n=$((n + 1))
      echo "$n" >"$1"
    fi
    sleep 0.3
  done
}

# One wrk run named $1; leaves "rps p50 p99 errors rss_start rss_peak rss_end" in $work/$1.
load() {
  local name=$1 out
  : >"$work/$name.rss"
  sample_rss "$work/$name.rss" & local sampler=$!
  bg+=("$sampler")
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s --latency -s "$work/rotate.lua" "$base")
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  echo "$out" >"$work/$name.wrk"
  awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = $2 }
    $1 == "99%" { p99 = $2 }
    /Non-2xx/ { err += $NF }
    /Socket errors/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    END { printf "%s %s %s %d", rps, p50, p99, err }' <<<"$out" >"$work/$name"
  awk 'NR == 1 { s = $1 } { if ($1 > p) p = $1; e = $1 } END { printf " %d %d %d\n", s / 1024, p / 1024, e / 1024 }' \
    "$work/$name.rss" >>"$work/$name"
}

# wrk prints 1.23ms, 456.78us or 1.20s; in milliseconds.
ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /m$/) v *= 60000; else if (t ~ /s$/) v *= 1000
    printf "%.3f", v }'
}

echo "quiet: wrk -t2 -c$conns -d${secs}s ..."
load quiet
[ "$(scanning)" = False ] || echo "  (note: a scan was running during the quiet run)"

echo "during back-to-back rescans: wrk -t2 -c$conns -d${secs}s ..."
echo 0 >"$work/rescans"
rescans "$work/rescans" & loop=$!
bg+=("$loop")
until [ "$(scanning)" = True ]; do sleep 0.1; done
load busy
kill "$loop"; wait "$loop" 2>/dev/null || true
started=$(cat "$work/rescans")
until [ "$(scanning)" = False ]; do sleep 0.5; done

echo
printf '%-10s %10s %10s %10s %7s   %s\n' "" "req/s" "p50" "p99" "errors" "VmRSS MB start/peak/end"
for name in quiet busy; do
  read -r rps p50 p99 err rs rp re <"$work/$name"
  printf '%-10s %10s %10s %10s %7s   %s / %s / %s\n' "$name" "$rps" "$p50" "$p99" "$err" "$rs" "$rp" "$re"
done
read -r qrps _ qp99 qerr _ <"$work/quiet"
read -r brps _ bp99 berr _ <"$work/busy"
echo "rescans started during the busy run: $started"
printf 'p99 with rescans / without: %.2f   req/s with / without: %.2f\n' \
  "$(echo "$(ms "$bp99") / $(ms "$qp99")" | bc -l)" "$(echo "$brps / $qrps" | bc -l)"
if [ "$qerr" -ne 0 ] || [ "$berr" -ne 0 ]; then
  echo "run-load: errors (want 0); wrk's output follows" >&2
  cat "$work/quiet.wrk" "$work/busy.wrk" >&2
  exit 1
fi
