// The phone app in a real browser: Debian's chromium, driven by playwright-core, at a phone
// viewport with touch, against the real agent in demo mode on a generated home folder.
//
//   node --test tests/browser/phone.test.mjs   (QM_BINARY = the agent, CHROMIUM = the browser,
//                                               QM_SCREENSHOTS = where the pictures go)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import net from "node:net";
import { chromium } from "playwright-core";

const binary = process.env.QM_BINARY;
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
const shots = process.env.QM_SCREENSHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "qm-shots-"));
const xssName = "<img src=x onerror=alert(1)>.png";

let home, agent, base, browser, page, alerts = [];

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function api(p, init) {
  const r = await fetch(base + p, { ...init, headers: { "X-Quillmoss": "1", ...(init?.headers || {}) } });
  return { status: r.status, body: await r.json().catch(() => null) };
}

async function waitFor(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await fn()) return;
    } catch {}
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function makeHome() {
  const h = fs.mkdtempSync(path.join(os.tmpdir(), "qm-phone-"));
  const put = (rel, data, daysOld) => {
    const p = path.join(h, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, data);
    const t = Date.now() / 1000 - daysOld * 86400;
    fs.utimesSync(p, t, t);
  };
  put("Downloads/setup-tool-1.2.dmg", Buffer.alloc(4000, 1), 10);
  put("Downloads/notes.txt", "call the plumber\n", 5);
  put("Downloads/" + xssName, Buffer.alloc(3000, 2), 3);
  put("Documents/report.docx", Buffer.alloc(5000, 3), 400);
  fs.mkdirSync(path.join(h, "Desktop"), { recursive: true });
  execFileSync("vips", ["gaussnoise", path.join(h, "Desktop/photo.jpg"), "800", "600"]);
  return h;
}

async function topName() {
  return page.locator('#stack .card[data-pos="0"] .name').textContent();
}

// A drag of the top card by (dx, dy) in `steps` moves.
async function drag(dx, dy, steps = 12) {
  const box = await page.locator('#stack .card[data-pos="0"]').boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
    await page.waitForTimeout(16);
  }
  await page.mouse.up();
}

async function statusTotals() {
  return (await api("/api/status")).body.totals;
}

before(async () => {
  assert.ok(binary, "QM_BINARY names the agent");
  home = makeHome();
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  agent = spawn(binary, ["--demo", home, "--port", String(port)], {
    env: { ...process.env, QUILLMOSS_NO_BROWSER: "1" },
    stdio: "ignore",
  });
  await waitFor(async () => (await api("/api/status")).body.last_scan > 0, "the first scan");
  browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
  const ctx = await browser.newContext({
    viewport: { width: 390, height: 844 },
    hasTouch: true,
    isMobile: true,
    deviceScaleFactor: 2,
  });
  page = await ctx.newPage();
  page.on("dialog", (d) => {
    alerts.push(d.message());
    d.dismiss();
  });
  await page.goto(base + "/m");
  await page.locator('#stack .card[data-pos="0"]').waitFor();
});

after(async () => {
  await browser?.close();
  agent?.kill("SIGTERM");
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("the stack shows cards with their names as plain text", async () => {
  await page.screenshot({ path: path.join(shots, "stack.png") });
  const names = await page.locator("#stack .card .name").allTextContents();
  assert.ok(names.length >= 1 && names.length <= 3, `three cards at most, got ${names.length}`);
  // The hostile name is among the cards (it comes to the top in the last test); loading the
  // stack ran no script of its making.
  const all = (await api("/api/queue?deck=all&n=30")).body.items.map((i) => i.name);
  assert.ok(all.includes(xssName));
  assert.deepEqual(alerts, []);
});

test("a drag right by 120 px keeps and a drag up by 100 px springs back", async () => {
  const before = await statusTotals();
  const first = await topName();
  await drag(0, -100);
  await page.waitForTimeout(400);
  assert.equal(await topName(), first, "100 px up is below the filing threshold");
  await drag(120, 0);
  await waitFor(async () => (await statusTotals()).kept === before.kept + 1, "the keep");
  await waitFor(async () => (await topName()) !== first, "the next card");
});

test("a drag left bins: the file is in the bin folder", async () => {
  const name = await topName();
  await drag(-120, 0);
  await waitFor(() => fs.existsSync(path.join(home, "Quillmoss Bin", name)), "the file in the bin");
});

test("undo brings the card and the file back", async () => {
  const binned = fs.readdirSync(path.join(home, "Quillmoss Bin"))[0];
  await page.locator("#actUndo").click();
  await waitFor(() => !fs.existsSync(path.join(home, "Quillmoss Bin", binned)), "the file back");
  await waitFor(async () => (await topName()) === binned, "the card back on top");
});

test("a tap opens the viewer", async () => {
  const box = await page.locator('#stack .card[data-pos="0"]').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 3);
  await page.locator("#viewer").waitFor({ state: "visible" });
  await page.screenshot({ path: path.join(shots, "viewer.png") });
  await page.locator("#viewerClose").click();
});

test("the hostile file name is shown as those characters", async () => {
  for (let i = 0; i < 8 && (await topName()) !== xssName; i++) {
    const name = await topName();
    await page.locator("#actLater").click();
    await waitFor(async () => (await topName()) !== name, "the next card");
  }
  assert.equal(await topName(), xssName);
  assert.equal(await page.locator("#stack img[src='x']").count(), 0);
  assert.deepEqual(alerts, []);
  await page.screenshot({ path: path.join(shots, "hostile-name.png") });
});
