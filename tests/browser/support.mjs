// What the browser tests share: free ports, waiting for a condition, fixture files and the
// agent itself.

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
export const shots = process.env.QM_SCREENSHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "qm-shots-"));

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls `fn` until it answers true; thrown errors count as "not yet".
export async function waitFor(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await fn()) return;
    } catch {}
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Writes `data` at `rel` under `home`, last modified `daysOld` days ago.
export function putFile(home, rel, data, daysOld) {
  const p = path.join(home, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, data);
  const t = Date.now() / 1000 - daysOld * 86400;
  fs.utimesSync(p, t, t);
}

// The agent in demo mode on `home` at `port`, never opening a browser; `env` adds to its
// environment (a Trash of the test's own, a cloud service).
export function spawnDemo(home, port, env = {}) {
  return spawn(process.env.QM_BINARY, ["--demo", home, "--port", String(port)], {
    env: { ...process.env, QUILLMOSS_NO_BROWSER: "1", ...env },
    stdio: "ignore",
  });
}
