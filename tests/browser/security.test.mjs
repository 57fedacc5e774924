// Other web pages in the same browser against the real agent: a page of another origin, and a
// page whose name was rebound to 127.0.0.1. Neither may drive the agent nor read from it.
//
//   node --test tests/browser/security.test.mjs   (QM_BINARY = the agent, CHROMIUM = the browser)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { browserPath, freePort, putFile, spawnDemo, waitFor } from "./support.mjs";

const binary = process.env.QM_BINARY;
// Resolved to 127.0.0.1 by the browser alone, as an attacker's DNS would after the page loaded.
const rebound = "rebound.example";

let home, trashHome, agent, port, base, elsewhere, elsewhereBase, browser, page;

async function api(p, init) {
  const r = await fetch(base + p, { ...init, headers: { "X-Quillmoss": "1", ...(init?.headers || {}) } });
  return { status: r.status, body: await r.json().catch(() => null) };
}

function lanToken() {
  return JSON.parse(fs.readFileSync(path.join(home, ".quillmoss-data/config.json"))).lan_token;
}

async function pendingNames() {
  const items = (await api("/api/queue?deck=all&n=30")).body.items;
  return items.map((i) => i.name).sort();
}

async function firstID() {
  return (await api("/api/queue?deck=all&n=30")).body.items[0].id;
}

// The agent is still the same process and still answers.
async function assertAgentUp() {
  assert.equal(agent.exitCode, null, "the agent has not exited");
  const ping = await fetch(base + "/local/ping");
  assert.equal(ping.status, 200);
  assert.equal((await ping.json()).app, "quillmoss");
}

before(async () => {
  assert.ok(binary, "QM_BINARY names the agent");
  home = fs.mkdtempSync(path.join(os.tmpdir(), "qm-sec-"));
  trashHome = fs.mkdtempSync(path.join(os.tmpdir(), "qm-sec-trash-"));
  putFile(home, "Downloads/invoice.pdf", Buffer.alloc(2000, 1), 30);
  putFile(home, "Downloads/notes.txt", "keep me\n", 30);
  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  agent = spawnDemo(home, port, { XDG_DATA_HOME: trashHome });
  await waitFor(async () => (await api("/api/status")).body.last_scan > 0, "the first scan");

  elsewhere = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>another site</title><p>another site</p>");
  });
  await new Promise((resolve) => elsewhere.listen(0, "127.0.0.1", resolve));
  elsewhereBase = `http://127.0.0.1:${elsewhere.address().port}`;

  browser = await chromium.launch({
    executablePath: browserPath,
    args: ["--no-sandbox", "--no-proxy-server", `--host-resolver-rules=MAP ${rebound} 127.0.0.1`],
  });
  page = await browser.newPage();
});

after(async () => {
  await browser?.close();
  elsewhere?.close();
  agent?.kill("SIGTERM");
  for (const d of [home, trashHome]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

test("another site's calls with the request header stop at the preflight", async () => {
  await page.goto(elsewhereBase + "/");
  const token = lanToken();
  const names = await pendingNames();
  const id = await firstID();
  const outcomes = await page.evaluate(
    async ({ base, id }) => {
      const attempt = async (url, init) => {
        try {
          const r = await fetch(url, init);
          return "answered " + r.status;
        } catch {
          return "rejected";
        }
      };
      const json = { "Content-Type": "application/json", "X-Quillmoss": "1" };
      return {
        quit: await attempt(base + "/local/quit", { method: "POST", headers: { "X-Quillmoss": "1" } }),
        reset: await attempt(base + "/local/lan/reset", { method: "POST", headers: { "X-Quillmoss": "1" } }),
        decide: await attempt(base + "/api/decide", {
          method: "POST",
          headers: json,
          body: JSON.stringify({ id, action: "bin" }),
        }),
        // JSON alone needs a preflight too.
        decideNoHeader: await attempt(base + "/api/decide", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ id, action: "bin" }),
        }),
        // A plain GET is sent, but its answer is not given to the page.
        state: await attempt(base + "/local/state"),
        queue: await attempt(base + "/api/queue?n=30"),
      };
    },
    { base, id },
  );
  assert.deepEqual(outcomes, {
    quit: "rejected",
    reset: "rejected",
    decide: "rejected",
    decideNoHeader: "rejected",
    state: "rejected",
    queue: "rejected",
  });
  await assertAgentUp();
  assert.equal(lanToken(), token);
  assert.deepEqual(await pendingNames(), names);
});

test("another site's simple POSTs arrive without the header and are refused", async () => {
  await page.goto(elsewhereBase + "/");
  const token = lanToken();
  const names = await pendingNames();
  const id = await firstID();
  const body = JSON.stringify({ id, action: "bin" });
  for (const route of ["/api/decide", "/local/lan/reset", "/local/quit"]) {
    // no-cors: the page gets an opaque answer; the browser still sees the real status.
    const [seen] = await Promise.all([
      page.waitForResponse((r) => r.url() === base + route),
      page.evaluate(
        ({ url, body }) => fetch(url, { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body }),
        { url: base + route, body },
      ),
    ]);
    // From this computer and with its Host, the one guard left to refuse is the header's.
    assert.equal(seen.status(), 403, route);
  }

  // A form on the page, posted as text/plain: the kind of request that needs no preflight.
  await page.setContent(
    `<form method="post" enctype="text/plain" action="${base}/api/decide">` +
      `<input name='{"id":${id},"action":"bin","x":"' value='"}'><button>go</button></form>`,
  );
  const [navigation] = await Promise.all([page.waitForNavigation(), page.click("button")]);
  assert.equal(navigation.status(), 403);

  await assertAgentUp();
  assert.equal(lanToken(), token);
  assert.deepEqual(await pendingNames(), names);
  assert.ok(fs.existsSync(path.join(home, "Downloads/invoice.pdf")));
  assert.ok(fs.existsSync(path.join(home, "Downloads/notes.txt")));
});

test("a rebound name serves no dashboard and no local route, even to its own page", async () => {
  const rebase = `http://${rebound}:${port}`;
  const desk = await page.goto(rebase + "/desk/");
  assert.equal(desk.status(), 403);
  const ping = await page.goto(rebase + "/local/ping");
  assert.equal(ping.status(), 403);
  // The root sends a stranger to the phone page, which is not paired for it.
  const root = await page.goto(rebase + "/");
  assert.equal(new URL(page.url()).pathname, "/m");
  assert.equal(root.status(), 401);

  // Now the page is same-origin with the agent's port: no preflight, the header is allowed.
  const token = lanToken();
  const names = await pendingNames();
  const id = await firstID();
  const outcomes = await page.evaluate(async (id) => {
    const call = async (p, init) => (await fetch(p, init)).status;
    const h = { "X-Quillmoss": "1", "Content-Type": "application/json" };
    return {
      state: await call("/local/state"),
      lan: await call("/local/lan"),
      reset: await call("/local/lan/reset", { method: "POST", headers: h }),
      queue: await call("/api/queue?n=30"),
      decide: await call("/api/decide", { method: "POST", headers: h, body: JSON.stringify({ id, action: "bin" }) }),
      quit: await call("/local/quit", { method: "POST", headers: h }),
    };
  }, id);
  assert.deepEqual(outcomes, { state: 403, lan: 403, reset: 403, queue: 401, decide: 401, quit: 403 });
  await assertAgentUp();
  assert.equal(lanToken(), token);
  assert.deepEqual(await pendingNames(), names);
});
