// Load for the relay benchmark: CONNS workers ask for the queue with n = 1…8 in turn for
// SECONDS, and check that every answer holds exactly the n items its own request asked for,
// so that a response delivered to the wrong request is counted, not just a failed one.
//
//   node bench/relay_load.mjs API_BASE COOKIE [CONNS=100] [SECONDS=10]
//   (API_BASE ends in "api/", e.g. http://10.0.0.5:4848/api/ or http://127.0.0.1:8787/app/api/)

const [apiBase, cookie, connsArg, secsArg] = process.argv.slice(2);
const conns = Number(connsArg || 100);
const secs = Number(secsArg || 10);
if (!apiBase || cookie === undefined) {
  console.error("usage: node bench/relay_load.mjs API_BASE COOKIE [CONNS] [SECONDS]");
  process.exit(2);
}

const headers = cookie ? { Cookie: cookie } : {};
const times = [];
let ok = 0, failed = 0, mismatched = 0;
const end = Date.now() + secs * 1000;

async function worker(w) {
  for (let i = w; Date.now() < end; i++) {
    const n = (i % 8) + 1;
    const t0 = performance.now();
    try {
      const r = await fetch(`${apiBase}queue?deck=all&sort=newest&n=${n}`, { headers });
      const body = await r.json();
      times.push(performance.now() - t0);
      if (r.status !== 200) failed++;
      else if (!Array.isArray(body.items) || body.items.length !== n) mismatched++;
      else ok++;
    } catch {
      failed++;
    }
  }
}

const started = performance.now();
await Promise.all(Array.from({ length: conns }, (_, w) => worker(w)));
const took = (performance.now() - started) / 1000;
times.sort((a, b) => a - b);
const pct = (p) => (times.length ? times[Math.min(times.length - 1, Math.floor(p * times.length))] : 0);
console.log(JSON.stringify({
  requests: ok + failed + mismatched, ok, failed, mismatched,
  rps: Math.round((ok + failed + mismatched) / took),
  p50_ms: Number(pct(0.5).toFixed(1)), p99_ms: Number(pct(0.99).toFixed(1)),
}));
