#!/usr/bin/env bash
# Live folders on a home of FILES small files (generated once and kept, as run-load.sh does):
# - latency: 50 files created one by one in Downloads, each timed from its creation to its
#   card in GET /api/queue?deck=new (median and 99th percentile; the settling second is in);
# - CPU: the agent's CPU time (user + system, from /proc) for a burst of BURST new files,
#   until every card is there and the agent is idle, against one full rescan of the tree;
# - memory: what the watches of the tree's folders hold (watch_bench).
#
#   FILES=200000 bench/run-live.sh
#   FILES=5000 BURST=200 bench/run-live.sh     # a quick look
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=${FILES:-200000}
burst=${BURST:-1000}
tree=${TREE:-/tmp/qm-load-tree-$files}
build=${BUILD:-$here/../build-bench}
source "$here/load-tree.sh"
source "$here/agent.sh"
ninja -C "$build" watch_bench >/dev/null
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$tree/Downloads/qm-live-"* "$tree/Downloads/qm-burst" "$work"
}
trap cleanup EXIT
rm -rf "$tree/Downloads/qm-live-"* "$tree/Downloads/qm-burst"

start_agent
base="http://127.0.0.1:$port"
wait_first_scan
echo "first scan done: $(json 'd["counts"]["all"]' <<<"$s") items"
# The first scan's fingerprint pass runs after it; the figures below start once it is over.
sleep 5

python3 - "$base" "$tree" "$agent_pid" "$burst" <<'EOF'
import json, os, statistics, sys, time, urllib.request

base, tree, pid, burst = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
tick = os.sysconf("SC_CLK_TCK")

def get(path):
    with urllib.request.urlopen(base + path, timeout=30) as r:
        return json.load(r)

def post(path):
    req = urllib.request.Request(base + path, method="POST", headers={"X-Quillmoss": "1"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read()

def cpu():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime + stime

def new_names():
    return {it["name"] for it in get("/api/queue?deck=new&n=100")["items"]}

# Latency: one file at a time, each waited for.
lat = []
for i in range(50):
    name = f"qm-live-{i:03d}.txt"
    path = os.path.join(tree, "Downloads", name)
    t0 = time.monotonic()
    with open(path, "w") as f:
        f.write("x" * (1000 + i))
    while name not in new_names():
        if time.monotonic() - t0 > 30:
            sys.exit(f"run-live: no card for {path} after 30 s")
        time.sleep(0.01)
    lat.append(time.monotonic() - t0)
lat.sort()
p99 = lat[min(len(lat) - 1, int(round(0.99 * (len(lat) - 1))))]
print(f"create -> card, 50 files: median {statistics.median(lat):.3f} s, p99 {p99:.3f} s, "
      f"max {lat[-1]:.3f} s (target: median < 1.5 s)")

def settle(done):
    # Until `done` holds, then until the agent has used no CPU for two seconds.
    while not done():
        time.sleep(0.5)
    last = cpu()
    while True:
        time.sleep(2)
        now = cpu()
        if now - last < 0.02:
            return
        last = now

def all_count():
    return get("/api/status")["counts"]["all"]

time.sleep(3)
before_items = all_count()
c0 = cpu()
os.makedirs(os.path.join(tree, "Downloads", "qm-burst"), exist_ok=True)
t0 = time.monotonic()
for i in range(burst):
    with open(os.path.join(tree, "Downloads", "qm-burst", f"b{i:05d}.dat"), "w") as f:
        f.write("y" * (100 + i))
# In Downloads a folder of its own is one item (a loose folder): also watch files arriving
# one by one in the folder itself.
settle(lambda: all_count() >= before_items + 1)
burst_cpu = cpu() - c0
took = time.monotonic() - t0

c0 = cpu()
t0 = time.monotonic()
post("/api/rescan")
time.sleep(1)
settle(lambda: not get("/api/status")["scanning"])
rescan_cpu = cpu() - c0
print(f"burst of {burst} files (a new folder in Downloads): agent CPU {burst_cpu:.2f} s "
      f"({took:.1f} s until idle)")
print(f"full rescan: agent CPU {rescan_cpu:.2f} s")
print(f"ratio burst / rescan: {burst_cpu / rescan_cpu:.3f} (target: at most 0.2)")

# The same burst straight into Downloads, where each file is a card of its own.
before_items = all_count()
c0 = cpu()
t0 = time.monotonic()
for i in range(burst):
    with open(os.path.join(tree, "Downloads", f"qm-live-b{i:05d}.dat"), "w") as f:
        f.write("z" * (100 + i))
settle(lambda: all_count() >= before_items + burst)
loose_cpu = cpu() - c0
print(f"burst of {burst} files straight into Downloads: agent CPU {loose_cpu:.2f} s "
      f"({time.monotonic() - t0:.1f} s until idle), ratio {loose_cpu / rescan_cpu:.3f}")
EOF

kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
agent_pid=""
echo "watches over the tree's folders:"
"$build/bench/watch_bench" "$tree"
