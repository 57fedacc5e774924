#!/usr/bin/env bash
# The latency of a phone's GET /api/status from loopback, each on a new connection, with
# no other client and then with SLOW connections held open against the agent: half of them
# silent since they connected, half dribbling a request header one byte at a time. Prints
# p50, p99 and the slowest of PROBES requests each way (target: every one answered within
# 100 ms). The agent starts with the soft limit on open files most desktop sessions give
# (1,024), so it must raise its own to hold the slow connections.
# Then SLOW connections from this machine's network address, each announcing an 8 MB body
# and sending none: the agent answers them from the header alone, closes those past its
# limit per address, and its memory stays put.
# The home folder is run-load.sh's (FILES small files, generated once and kept).
#
#   FILES=200000 SLOW=1000 PROBES=200 bench/run-slow-clients.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=${FILES:-200000}
slow=${SLOW:-1000}
probes=${PROBES:-200}
tree=${TREE:-/tmp/qm-load-tree-$files}
build=${BUILD:-$here/../build-bench}
source "$here/load-tree.sh"
source "$here/agent.sh"
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_agent prlimit --nofile=1024:
wait_first_scan
echo "agent soft limit on open files: $(awk '/Max open files/ { print $4 }' "/proc/$agent_pid/limits")"

python3 - "$port" "$slow" "$probes" "$agent_pid" <<'EOF'
import os, resource, socket, sys, threading, time

port, slow, probes, pid = (int(a) for a in sys.argv[1:5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

def probe():
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(request)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    if not reply.startswith(b"HTTP/1.1 200"):
        sys.exit("run-slow-clients: a probe got " + repr(reply[:40]))
    return (time.perf_counter() - t0) * 1000

def run(name):
    times = sorted(probe() for _ in range(probes))
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    print(f"{name:<28} p50 {pick(0.5):7.2f} ms   p99 {pick(0.99):7.2f} ms   max {times[-1]:7.2f} ms")
    return times[-1]

def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))

for _ in range(20): probe()
run("no other client")

conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(slow)]
for c in conns: c.setblocking(False)
header = b"GET /api/status HTTP/1.1\r\nX-Slow: " + b"a" * 4096
stop = threading.Event()
def dribble():
    i = 0
    while not stop.is_set():
        for c in conns[1::2]:
            try: c.send(header[i:i + 1])
            except OSError: pass
        i += 1
        time.sleep(0.2)
threading.Thread(target=dribble, daemon=True).start()
# Measured once the agent holds them all, before the header time-out (10 s) drops them.
t0 = time.time()
while descriptors() < slow and time.time() - t0 < 5:
    time.sleep(0.05)
held = descriptors()
worst = run(f"{slow} slow connections")
stop.set()
print(f"descriptors open in the agent while measuring: {held}")
print(f"slowest answer with {slow} slow connections: {worst:.2f} ms (target <= 100 ms)")
if held < slow:
    sys.exit(f"run-slow-clients: the agent held only {held} descriptors")
for c in conns: c.close()

# Stalled bodies from the network: an unpaired peer announces 8 MB and sends nothing. The
# agent answers each at once from the header and never holds the body; past its limit per
# address it closes further connections as they arrive.
lan = ""
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
    try:
        u.connect(("192.0.2.1", 9))  # no packet is sent; this only picks the outgoing address
        lan = u.getsockname()[0]
    except OSError:
        pass
if not lan or lan.startswith("127."):
    print("stalled bodies: skipped, no network address other than loopback")
    sys.exit(0)
def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
before = rss_mb()
stalled, answered = [], 0
head = (f"POST /api/decide HTTP/1.1\r\nHost: {lan}:{port}\r\nX-Quillmoss: 1\r\n"
        "Content-Length: 8000000\r\n\r\n").encode()
for _ in range(slow):
    try:
        s = socket.create_connection((lan, port), timeout=5)
        s.sendall(head + b"x" * 65536)
        stalled.append(s)
    except OSError:
        pass
for s in stalled:
    try:
        if s.recv(12).startswith(b"HTTP/1.1 401"): answered += 1
    except OSError:
        pass
worst = run(f"{slow} stalled bodies from {lan}")
after = rss_mb()
for s in stalled: s.close()
print(f"stalled bodies answered 401 from the header alone: {answered} of {len(stalled)} "
      f"(the rest closed on arrival past the per-address limit)")
print(f"agent resident memory: {before:.0f} MB before, {after:.0f} MB with them")
print(f"slowest answer with stalled bodies: {worst:.2f} ms (target <= 100 ms)")
EOF
