// The phone app from anywhere: the real agent linked to the stand-in cloud service, and
// chromium opening the app through the service's pairing link, so that every call travels
// down the relay to the computer and back.
//
//   node --test tests/browser/relay.test.mjs   (QM_BINARY = the agent, QM_CLOUD_BINARY = the
//                                               stand-in cloud, CHROMIUM = the browser,
//                                               QM_SCREENSHOTS = where the pictures go)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { browserPath, freePort, putFile, shots, spawnDemo, waitFor } from "./support.mjs";

const binary = process.env.QM_BINARY;
const cloudBinary = process.env.QM_CLOUD_BINARY;

let tmp, home, cloud, cloudProc, agentPort, agentProc, base, browser, page;

async function local(p, body) {
  const init = { headers: { "X-Quillmoss": "1" } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(base + p, init);
  return { status: r.status, body: await r.json().catch(() => null) };
}

function startAgent() {
  agentProc = spawnDemo(home, agentPort, { QUILLMOSS_CLOUD: cloud });
}

async function stopAgent() {
  const done = new Promise((r) => agentProc.once("exit", r));
  agentProc.kill("SIGTERM");
  await done;
}

const relayUp = async () => (await local("/api/status")).body?.relay === true;

function topCard() {
  return page.locator('#stack .card[data-pos="0"]:not(.flying)');
}

before(async () => {
  assert.ok(binary && cloudBinary, "QM_BINARY and QM_CLOUD_BINARY name the programs");
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qm-relay-"));
  home = path.join(tmp, "home");
  putFile(home, "Downloads/old-installer.dmg", Buffer.alloc(4000, 1), 30);
  putFile(home, "Downloads/notes.txt", "buy milk\n", 5);
  putFile(home, "Downloads/invoice.pdf", Buffer.alloc(2000, 3), 12);
  fs.mkdirSync(path.join(home, "Desktop"), { recursive: true });
  execFileSync("vips", ["gaussnoise", path.join(home, "Desktop/photo.jpg"), "900", "600"]);

  const cloudPort = await freePort();
  cloud = `http://127.0.0.1:${cloudPort}`;
  cloudProc = spawn(cloudBinary, ["--port", String(cloudPort), "--data", path.join(tmp, "cloud"),
                                  "--base-url", cloud, "--interval", "1"], { stdio: "ignore" });
  await waitFor(async () => (await fetch(cloud + "/link")).ok, "the stand-in cloud");

  agentPort = await freePort();
  base = `http://127.0.0.1:${agentPort}`;
  startAgent();
  await waitFor(async () => (await local("/api/status")).body.last_scan > 0, "the first scan");

  // Link as a user would: the agent opens a request, the user approves its code on the
  // service's page.
  const link = (await local("/local/link", {})).body;
  assert.equal(link.status, "waiting");
  const form = new URLSearchParams({ email: "sam@example.com", code: link.user_code, decision: "approve" });
  const approved = await fetch(cloud + "/link", { method: "POST", body: form });
  assert.ok(approved.ok);
  await waitFor(relayUp, "the relay connection", 30000);

  browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  page = await ctx.newPage();
});

after(async () => {
  await browser?.close();
  agentProc?.kill("SIGTERM");
  cloudProc?.kill("SIGTERM");
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test("the pairing link opens the app in relay mode and the cards load", async () => {
  const pair = (await local("/local/pair", {})).body;
  assert.ok(pair.url.startsWith(cloud + "/"), pair.url);
  await page.goto(pair.url);
  await topCard().waitFor({ timeout: 20000 });
  assert.ok(!page.url().startsWith(base), "served by the service, not the computer");
  const hello = await page.evaluate(async () => (await fetch("api/hello", { headers: { "X-Quillmoss": "1" } })).json());
  assert.equal(hello.mode, "cloud");
  await page.screenshot({ path: path.join(shots, "relay-stack.png") });
});

test("thumbnails arrive through the relay", async () => {
  await page.locator("#chips .chip", { hasText: "Desktop" }).click();
  await waitFor(async () => (await topCard().locator(".name").textContent()) === "photo.jpg", "the photo on top");
  await waitFor(
    () => topCard().locator("img.thumb").evaluate((img) => img.complete && img.naturalWidth > 0),
    "the thumbnail",
  );
  await page.locator("#chips .chip", { hasText: "Everything" }).click();
  await topCard().waitFor();
});

test("a swipe left bins the file on the computer", async () => {
  const name = await topCard().locator(".name").textContent();
  const box = await topCard().boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 3;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(x - 13 * i, y);
  await page.mouse.up();
  await waitFor(() => fs.existsSync(path.join(home, "Quillmoss Bin", name)), "the file in the bin", 20000);
});

test("a stopped computer shows the offline screen, which recovers by itself", async () => {
  await stopAgent();
  // The app finds out at its next call; its status refresh comes every 20 seconds.
  await page.locator("#offline").waitFor({ state: "visible", timeout: 40000 });
  await page.screenshot({ path: path.join(shots, "relay-offline.png") });
  startAgent();
  await page.locator("#offline").waitFor({ state: "hidden", timeout: 40000 });
  await topCard().waitFor();
});
