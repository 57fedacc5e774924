// The phone app in a real browser: Debian's chromium, driven by playwright-core, at a phone
// viewport with touch, against the real agent in demo mode on a generated home folder.
//
//   node --test tests/browser/phone.test.mjs   (QM_BINARY = the agent, CHROMIUM = the browser,
//                                               QM_SCREENSHOTS = where the pictures go)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { browserPath, freePort, putFile, shots, spawnDemo, waitFor } from "./support.mjs";

const binary = process.env.QM_BINARY;
const xssName = "<img src=x onerror=alert(1)>.png";

let home, trashHome, agent, port, base, browser, page, alerts = [];

async function api(p, init) {
  const r = await fetch(base + p, { ...init, headers: { "X-Quillmoss": "1", ...(init?.headers || {}) } });
  return { status: r.status, body: await r.json().catch(() => null) };
}

function makeHome() {
  const h = fs.mkdtempSync(path.join(os.tmpdir(), "qm-phone-"));
  const put = (rel, data, daysOld) => putFile(h, rel, data, daysOld);
  put("Downloads/setup-tool-1.2.dmg", Buffer.alloc(4000, 1), 10);
  put("Downloads/notes.txt", "call the plumber\n", 5);
  put("Desktop/" + xssName, Buffer.alloc(3000, 2), 3);
  put("Documents/report.docx", Buffer.alloc(5000, 3), 400);
  for (let i = 1; i <= 8; i++) put(`Downloads/receipt-${i}.pdf`, Buffer.alloc(1000 + i, 4), 20 + i);
  execFileSync("vips", ["gaussnoise", path.join(h, "Documents/photo.jpg"), "800", "600"]);
  return h;
}

async function topName() {
  return page.locator('#stack .card[data-pos="0"]:not(.flying) .name').textContent();
}

// The first IPv4 address of this machine that is not loopback: pairing only applies to
// phones, never to this computer itself.
function lanIP() {
  for (const list of Object.values(os.networkInterfaces()))
    for (const a of list || []) if (a.family === "IPv4" && !a.internal) return a.address;
  return "";
}

async function topItem() {
  const id = Number(await page.locator('#stack .card[data-pos="0"]:not(.flying)').getAttribute("data-id"));
  const items = (await api("/api/queue?deck=all&n=30")).body.items;
  return items.find((i) => i.id === id);
}

// A drag of the top card by (dx, dy) in `steps` moves, `pause` ms apart.
async function drag(dx, dy, steps = 12, pause = 16) {
  const box = await page.locator('#stack .card[data-pos="0"]:not(.flying)').boundingBox();
  // In the picture: the suggestion box lower down is a button of its own.
  const x = box.x + box.width / 2, y = box.y + box.height / 3;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
    if (pause) await page.waitForTimeout(pause);
  }
  await page.mouse.up();
}

async function statusTotals() {
  return (await api("/api/status")).body.totals;
}

before(async () => {
  assert.ok(binary, "QM_BINARY names the agent");
  home = makeHome();
  trashHome = fs.mkdtempSync(path.join(os.tmpdir(), "qm-trash-"));
  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  // Emptying the bin must not reach the real Trash of whoever runs the tests.
  agent = spawnDemo(home, port, { XDG_DATA_HOME: trashHome });
  await waitFor(async () => (await api("/api/status")).body.last_scan > 0, "the first scan");
  browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
  const ctx = await browser.newContext({
    viewport: { width: 390, height: 844 },
    hasTouch: true,
    isMobile: true,
    deviceScaleFactor: 2,
  });
  page = await ctx.newPage();
  // Confirmations are accepted as a user would; anything else is a script that ran.
  page.on("dialog", (d) => {
    if (d.type() === "confirm") return d.accept();
    alerts.push(d.message());
    d.dismiss();
  });
  await page.goto(base + "/m");
  await page.locator('#stack .card[data-pos="0"]:not(.flying)').waitFor();
});

after(async () => {
  await browser?.close();
  agent?.kill("SIGTERM");
  for (const d of [home, trashHome]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

test("pairing from a phone: the link sets the cookie, a wrong token shows the unpaired page", async (t) => {
  const ip = lanIP();
  if (!ip) return t.skip("no network address other than loopback");
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  try {
    const p = await phone.newPage();
    const lan = `http://${ip}:${port}`;
    const token = JSON.parse(fs.readFileSync(path.join(home, ".quillmoss-data/config.json"))).lan_token;

    for (const target of ["/m", "/m?k=wrong" + token.slice(5)]) {
      await p.goto(lan + target);
      await p.getByText("Scan the QR code on your computer").waitFor();
      assert.equal((await phone.cookies()).length, 0, target);
    }
    await p.screenshot({ path: path.join(shots, "unpaired.png") });

    await p.goto(lan + "/m?k=" + token);
    await p.locator('#stack .card[data-pos="0"]:not(.flying)').waitFor();
    const cookie = (await phone.cookies()).find((c) => c.name === "quillmoss_lan");
    assert.ok(cookie, "the pairing cookie");
    assert.ok(cookie.httpOnly);
    assert.equal(new URL(p.url()).search, "", "the token leaves the address bar");
  } finally {
    await phone.close();
  }
});

test("the stack shows cards with their names as plain text", async () => {
  await page.screenshot({ path: path.join(shots, "stack.png") });
  const names = await page.locator("#stack .card .name").allTextContents();
  assert.ok(names.length >= 1 && names.length <= 3, `three cards at most, got ${names.length}`);
  // The hostile name is among the cards (its own test brings it to the top); loading the
  // stack ran no script of its making.
  const all = (await api("/api/queue?deck=all&n=30")).body.items.map((i) => i.name);
  assert.ok(all.includes(xssName));
  assert.deepEqual(alerts, []);
});

test("the hostile file name is shown as those characters", async () => {
  // It is the only file on the desktop, so its deck shows it on top.
  await page.locator("#chips .chip", { hasText: "Desktop" }).click();
  await waitFor(async () => (await topName()) === xssName, "the hostile card on top");
  assert.equal(await page.locator("#stack img[src='x']").count(), 0);
  assert.deepEqual(alerts, []);
  await page.screenshot({ path: path.join(shots, "hostile-name.png") });
  await page.locator("#chips .chip", { hasText: "Everything" }).click();
  await page.locator("#stack .card[data-pos=\"0\"]:not(.flying)").waitFor();
});

test("the code deck's chip reads \"Code\", shorter than the dashboard's \"Code projects\"", async () => {
  // This home has no code, so the agent's status is given some on its way to a second page.
  const p = await page.context().newPage();
  try {
    await p.route("**/api/status", async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      route.fulfill({ response: res, json: { ...body, counts: { ...body.counts, code: 2 } } });
    });
    await p.goto(base + "/m");
    const chip = p.locator("#chips .chip", { has: p.locator(".chip-label", { hasText: /^Code/ }) });
    await chip.waitFor();
    assert.equal(await chip.locator(".chip-label").textContent(), "Code");
    assert.equal(await chip.locator(".chip-count").textContent(), "2");
  } finally {
    await p.close();
  }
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
  const binned = fs.readdirSync(path.join(home, "Quillmoss Bin")).find((n) => n !== "_moved.csv");
  await page.locator("#actUndo").click();
  await waitFor(() => !fs.existsSync(path.join(home, "Quillmoss Bin", binned)), "the file back");
  await waitFor(async () => (await topName()) === binned, "the card back on top");
});

test("a tap opens the viewer", async () => {
  const box = await page.locator('#stack .card[data-pos="0"]:not(.flying)').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 3);
  await page.locator("#viewer").waitFor({ state: "visible" });
  await page.screenshot({ path: path.join(shots, "viewer.png") });
  await page.locator("#viewerClose").click();
});

test("a fast short flick decides", async () => {
  const before = await statusTotals();
  const first = await topName();
  // 90 px is short of the 110 px threshold; one move makes it fast (each step of the
  // browser's input takes tens of milliseconds, which slows a many-step drag below 0.6 px/ms).
  await drag(90, 0, 1, 0);
  await waitFor(async () => (await statusTotals()).kept === before.kept + 1, "the keep");
  await waitFor(async () => (await topName()) !== first, "the next card");
});

test("a drag up by 111 px files the card", async () => {
  const item = await topItem();
  const before = await statusTotals();
  await drag(0, -111);
  if (item.suggest.action === "file") {
    // A card that suggests a folder goes straight there.
    await waitFor(() => fs.existsSync(path.join(home, item.suggest.dest, item.name)), "the filed file");
  } else {
    await page.locator("#sheet .dest").first().waitFor();
    await page.locator("#sheet .dest").first().click();
  }
  await waitFor(async () => (await statusTotals()).filed === before.filed + 1, "the filing");
});

test("the folder picker files into a typed folder and shows a refusal", async () => {
  const openPicker = async () => {
    await page.locator('#stack .card[data-pos="0"]:not(.flying) .sugg').click();
    await page.locator("#sheet .dest-form input").waitFor();
  };
  const item = await topItem();
  await openPicker();
  await page.screenshot({ path: path.join(shots, "picker.png") });
  await page.locator("#sheet .dest-form input").fill("Documents/Taxes/2026");
  await page.locator("#sheet .dest-form button").click();
  await waitFor(() => fs.existsSync(path.join(home, "Documents/Taxes/2026", item.name)), "the filed file");

  const next = await topItem();
  await openPicker();
  await page.locator("#sheet .dest-form input").fill("../outside");
  await page.locator("#sheet .dest-form button").click();
  await page.locator("#toast", { hasText: "destination must be a normal folder inside your home folder" }).waitFor();
  await waitFor(async () => (await topName()) === next.name, "the card back on top");
  assert.ok(fs.existsSync(path.join(next.folder.replace(/^~/, home), next.name)), "the file stays");
});

test("the bin sheet restores and empties", async () => {
  const names = [];
  for (let i = 0; i < 2; i++) {
    names.push(await topName());
    await page.locator("#actBin").click();
    await waitFor(() => fs.existsSync(path.join(home, "Quillmoss Bin", names[i])), "the file in the bin");
  }
  await page.locator("#binBtn").click();
  await page.locator("#sheet .bin-row").first().waitFor();
  await page.screenshot({ path: path.join(shots, "bin-sheet.png") });

  const row = page.locator("#sheet .bin-row").first();
  const restored = await row.locator(".bin-name").textContent();
  await row.locator("button").click();
  await waitFor(() => !fs.existsSync(path.join(home, "Quillmoss Bin", restored)), "the restore");

  await page.locator("#sheet .btn-danger").click();
  const trashed = path.join(trashHome, "Trash/files");
  await waitFor(() => fs.existsSync(trashed) && fs.readdirSync(trashed).length > 0, "the Trash");
  const left = fs.readdirSync(path.join(home, "Quillmoss Bin")).filter((n) => n !== "_moved.csv");
  assert.deepEqual(left, [], "nothing but the move log stays in the bin");
  assert.equal((await api("/api/status")).body.bin_count, 0);
});
