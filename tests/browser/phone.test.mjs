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

let home, trashHome, agent, port, base, browser, page, alerts = [], confirms = [];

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

// A second page of the phone app whose requests matching a pattern of `routes` go to its
// handler; closed once `fn` is done with it.
async function otherPage(routes, fn) {
  const p = await page.context().newPage();
  try {
    for (const [pattern, handler] of Object.entries(routes)) await p.route(pattern, handler);
    await p.goto(base + "/m");
    await p.locator('#stack .card[data-pos="0"]').waitFor();
    return await fn(p);
  } finally {
    await p.close();
  }
}

// Holds a drag of the top card at (dx, dy) and reads how visible each stamp is; then lets go
// there when `release`, or else back where the drag began.
async function stampsDuringDrag(dx, dy, release) {
  const card = page.locator('#stack .card[data-pos="0"]:not(.flying)');
  const box = await card.boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 3;
  const steps = 12;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
    await page.waitForTimeout(16);
  }
  await page.waitForTimeout(120);
  const seen = await card.evaluate((c) => Object.fromEntries(["keep", "bin", "file"].map((k) =>
    [k, Number(getComputedStyle(c.querySelector(".stamp-" + k)).opacity)])));
  if (!release) {
    for (let i = steps - 1; i >= 0; i--) {
      await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
      await page.waitForTimeout(16);
    }
  }
  await page.mouse.up();
  return seen;
}

// The labels of the decks, as both front ends show them.
async function deckLabels(p = page) {
  return p.evaluate(async () => (await import("/shared/decks.js")).DECK_LABELS);
}

// Puts a file in the home folder and waits until the agent has a card for it.
async function addFile(rel, data, deck) {
  putFile(home, rel, data, 1);
  const before = (await api("/api/status")).body.counts[deck];
  await api("/api/rescan", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  await waitFor(async () => (await api("/api/status")).body.counts[deck] === before + 1, "the card of " + rel);
}

// Keeps the top card of the current deck with the button until the deck has none left;
// returns the names kept.
async function keepAll(deck) {
  const kept = [];
  for (let n; (n = (await api("/api/status")).body.counts[deck]) > 0; ) {
    await page.locator('#stack .card[data-pos="0"]:not(.flying)').waitFor();
    kept.push(await topName());
    await page.locator("#actKeep").click();
    await waitFor(async () => (await api("/api/status")).body.counts[deck] < n, "the keep");
  }
  await page.locator("#empty").waitFor();
  return kept;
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
    if (d.type() === "confirm") {
      confirms.push(d.message());
      return d.accept();
    }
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

test("the viewer shows the card's picture or its tile when there is no full-size picture", async () => {
  // Both are pictures by their names, and the only ones.
  const items = (await api("/api/queue?deck=photos&n=8")).body.items;
  const cases = [
    // Nothing can be drawn from these bytes: neither a full picture nor a small one.
    { name: xssName, full: "as the agent answers", want: "tile" },
    { name: "photo.jpg", full: "missing", want: "thumb" },
  ];
  for (const c of cases) {
    const item = items.find((i) => i.name === c.name);
    assert.equal(item?.preview, "image", `${c.name} among ${items.map((i) => i.name)}`);
    await otherPage({
      "**/api/queue?*": (route) => route.fulfill({ json: { items: [item] } }),
      "**/api/full/*": (route) => c.full === "missing"
        ? route.fulfill({ status: 404, json: { error: "not found" } })
        : route.continue(),
    }, async (p) => {
      const box = await p.locator('#stack .card[data-pos="0"]').boundingBox();
      await p.mouse.click(box.x + box.width / 2, box.y + box.height / 3);
      await p.locator("#viewer").waitFor({ state: "visible" });
      await waitFor(async () => (await p.locator("#viewerBody .spinner").count()) === 0, "the picture settled");
      await p.waitForTimeout(300);
      const imgs = await p.locator("#viewerBody img").evaluateAll((list) =>
        list.map((i) => ({ src: i.getAttribute("src") || "", drawn: i.complete && i.naturalWidth > 0 })));
      const tiles = await p.locator("#viewerBody .tile").count();
      await p.screenshot({ path: path.join(shots, `viewer-fallback-${c.want}.png`) });
      if (c.want === "tile") {
        assert.deepEqual(imgs, [], c.name);
        assert.equal(tiles, 1, c.name);
      } else {
        assert.equal(imgs.length, 1, c.name);
        assert.ok(imgs[0].drawn && imgs[0].src.includes("thumb/"), JSON.stringify(imgs));
        assert.equal(tiles, 0, c.name);
      }
    });
  }
});

test("long toasts wrap at spaces and separators, never inside a word", async () => {
  const texts = [
    "Filed to Documents/Taxes/2026/Receipts-and-invoices/Quarter-2026-03",
    "Restored to ~/Documents/Kitchen renovation 2026/Invoices from the builder/2026-05",
    "Filed to Photos/Holidays/2026/Lisbon-and-Porto-with-the-family/Day-03",
  ];
  for (const text of texts) {
    const got = await page.evaluate(async (text) => {
      const href = document.querySelector('link[rel="modulepreload"][href$="ui.js"]').href;
      (await import(href)).toast(text);
      const t = document.getElementById("toast");
      // Each visible character with the top of its line; a break sits before a character
      // whose line is lower than the one before it.
      const chars = [];
      const walk = document.createTreeWalker(t, NodeFilter.SHOW_TEXT);
      for (let n; (n = walk.nextNode()); ) {
        for (let i = 0; i < n.data.length; i++) {
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const rect = r.getClientRects()[0];
          chars.push({ ch: n.data[i], top: rect && rect.width > 0 ? rect.top : null });
        }
      }
      const breaks = [];
      let lastTop = null;
      chars.forEach((c, i) => {
        if (c.top === null || /\s/.test(c.ch)) return;
        if (lastTop !== null && c.top > lastTop + 2) breaks.push(i);
        lastTop = c.top;
      });
      const all = chars.map((c) => c.ch).join("");
      return {
        all,
        breaks: breaks.map((i) => all.slice(Math.max(0, i - 6), i) + "|" + all.slice(i, i + 6)),
        bad: breaks.filter((i) => !/[\s/\-]/.test(all[i - 1])).map((i) => all.slice(Math.max(0, i - 6), i) + "|" + all.slice(i, i + 6)),
        overflow: t.scrollWidth > t.clientWidth,
      };
    }, text);
    assert.equal(got.all, text, "the toast says the text as it is");
    assert.ok(got.breaks.length > 0, "long enough to wrap: " + text);
    assert.deepEqual(got.bad, [], JSON.stringify(got.breaks));
    assert.equal(got.overflow, false);
  }
  await page.screenshot({ path: path.join(shots, "toast-long.png") });
});

test("accessibility: distinct names, silent stamps, legible counts, pinch zoom", async (t) => {
  // A bin that holds something, so that its badge shows.
  const withBin = async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), bin_count: 3 } });
  };
  await otherPage({ "**/api/status": withBin }, async (p) => {
    await p.locator("#binBadge").waitFor();
    assert.equal(await p.getByRole("button", { name: "Open the Bin", exact: true }).count(), 1);
    assert.equal(await p.getByRole("button", { name: "Bin", exact: true }).count(), 1, "the Bin action alone");
    assert.equal(await p.getByRole("button", { name: "Bin", exact: true }).getAttribute("id"), "actBin");

    // The stamps are pictures of the gesture; the buttons already say what they do.
    const stamps = p.locator("#stack .card .stamp");
    assert.ok((await stamps.count()) >= 3);
    for (const hidden of await stamps.evaluateAll((l) => l.map((s) => s.closest('[aria-hidden="true"]') !== null)))
      assert.equal(hidden, true);
    const top = await p.locator('#stack .card[data-pos="0"]').ariaSnapshot();
    assert.doesNotMatch(top, /KEEP|BIN|FILE/, top);

    // Contrast of text against what is drawn behind it, from the computed styles.
    const ratios = await p.evaluate((sels) => {
      const rgba = (c) => {
        const m = c.match(/[\d.]+/g).map(Number);
        return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 };
      };
      const over = (top, under) => ({
        r: top.r * top.a + under.r * (1 - top.a),
        g: top.g * top.a + under.g * (1 - top.a),
        b: top.b * top.a + under.b * (1 - top.a),
        a: 1,
      });
      const lum = (c) => {
        const f = (v) => (v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
      };
      const out = {};
      for (const sel of sels) {
        const el = document.querySelector(sel);
        const layers = [];
        for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
          const bg = rgba(getComputedStyle(n).backgroundColor);
          if (bg.a > 0) layers.push(bg);
          if (bg.a >= 1) break;
        }
        let bg = { r: 255, g: 255, b: 255, a: 1 };
        for (const l of layers.reverse()) bg = over(l, bg);
        const fg = over(rgba(getComputedStyle(el).color), bg);
        const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
        out[sel] = Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
      }
      return out;
    }, ["#binBadge", ".chip.current .chip-count", ".chip.current .chip-label", ".chip:not(.current) .chip-count", "#subline"]);
    for (const [sel, ratio] of Object.entries(ratios)) {
      t.diagnostic(`contrast ${sel}: ${ratio}:1`);
      assert.ok(ratio >= 4.5, `${sel}: ${ratio}:1`);
    }
    await p.screenshot({ path: path.join(shots, "header-badge.png"), clip: { x: 0, y: 0, width: 390, height: 120 } });

    // Pinch zoom is the browser's: the page neither forbids it nor cancels its gestures.
    const viewport = await p.locator('meta[name="viewport"]').getAttribute("content");
    assert.doesNotMatch(viewport, /user-scalable\s*=\s*(no|0)|maximum-scale\s*=\s*1(\.0*)?(\s|,|$)/, viewport);
    const cancelled = await p.evaluate(() => {
      const e = new Event("gesturestart", { cancelable: true, bubbles: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(cancelled, false, "gesturestart is left to the browser");
  });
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

test("a stamp shows only while letting go would act", async () => {
  const cases = [
    { dx: 30, dy: 150, stamp: null, release: true, why: "down with a little drift: \"later\" is no drag" },
    { dx: 40, dy: 0, stamp: null, why: "short of the keeping distance" },
    { dx: 0, dy: -60, stamp: null, why: "short of the filing distance" },
    { dx: 130, dy: 0, stamp: "keep" },
    { dx: -130, dy: 0, stamp: "bin" },
    { dx: 10, dy: -130, stamp: "file" },
  ];
  for (const c of cases) {
    const before = await statusTotals();
    const first = await topName();
    const seen = await stampsDuringDrag(c.dx, c.dy, c.release);
    for (const k of ["keep", "bin", "file"]) {
      if (k === c.stamp) assert.ok(seen[k] > 0.5, `${k} shows: ${JSON.stringify({ c, seen })}`);
      else assert.equal(seen[k], 0, `${k} hidden: ${JSON.stringify({ c, seen })}`);
    }
    await page.waitForTimeout(400);
    assert.equal(await topName(), first, JSON.stringify(c));
    assert.deepEqual(await statusTotals(), before, JSON.stringify(c));
  }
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
  for (let i = 0; i < 3; i++) {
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

  // The sheet says what is left, and emptying it asks about exactly that.
  const bin = (await api("/api/bin")).body;
  assert.equal(bin.items.length, 2);
  const size = await page.evaluate(async (b) => (await import("/shared/format.js")).fmtSize(b), bin.bytes);
  await waitFor(async () => (await page.locator("#sheet .sheet-sub").textContent()).startsWith(`2 files · ${size}.`),
    "the sheet redrawn after the restore");
  assert.equal(await page.locator("#sheet .bin-row").count(), 2);
  assert.equal(await page.locator("#sheet .btn-danger").textContent(), `Empty Bin to Trash (${size})`);
  await page.screenshot({ path: path.join(shots, "bin-sheet-after-restore.png") });

  confirms.length = 0;
  await page.locator("#sheet .btn-danger").click();
  const trashed = path.join(trashHome, "Trash/files");
  await waitFor(() => fs.existsSync(trashed) && fs.readdirSync(trashed).length > 0, "the Trash");
  const left = fs.readdirSync(path.join(home, "Quillmoss Bin")).filter((n) => n !== "_moved.csv");
  assert.deepEqual(left, [], "nothing but the move log stays in the bin");
  assert.equal((await api("/api/status")).body.bin_count, 0);
  assert.deepEqual(confirms, ["Move 2 files to your computer’s Trash?"]);
});

test("undo stays available once the last card of a deck is decided", async () => {
  await addFile("Desktop/todo.txt", "buy milk\n", "desktop");
  await page.reload();
  await page.locator("#chips .chip", { hasText: "Desktop" }).click();
  for (const when of ["right away", "after the page is loaded again"]) {
    const last = (await keepAll("desktop")).pop();
    if (when !== "right away") {
      await page.reload();
      await page.locator("#empty").waitFor();
    }
    await waitFor(async () => page.locator("#actUndo").isEnabled(), "undo enabled " + when);
    await page.locator("#actUndo").click();
    await waitFor(async () => (await topName()) === last, "the card back " + when);
  }
});

test("when a deck runs out, the chips and the decks offered are the agent's", async () => {
  // A song on the desktop: the only card of "Videos & audio", which runs out with the desktop.
  await addFile("Desktop/song.mp3", Buffer.alloc(2000, 6), "media");
  await page.reload();
  await page.locator("#chips .chip", { hasText: "Videos & audio" }).waitFor();
  await page.locator("#chips .chip", { hasText: "Desktop" }).click();
  await keepAll("desktop");
  await page.locator("#emptyDecks .btn").first().waitFor();
  const offered = await page.locator("#emptyDecks .btn").allTextContents();
  const chips = await page.locator("#chips .chip").evaluateAll((l) =>
    l.map((c) => c.querySelector(".chip-label").textContent + " " + c.querySelector(".chip-count").textContent));
  await page.screenshot({ path: path.join(shots, "tidy-deck.png") });

  const st = (await api("/api/status")).body;
  const labels = await deckLabels();
  assert.equal(st.counts.media, 0);
  const wantOffered = st.decks.filter((d) => d !== "desktop" && st.counts[d] > 0).slice(0, 4)
    .map((d) => `${labels[d]} · ${st.counts[d]}`);
  assert.deepEqual(offered, wantOffered);
  const wantChips = st.decks.filter((d) => st.counts[d] > 0 || ["desktop", "all", "new"].includes(d))
    .map((d) => `${labels[d]} ${st.counts[d]}`);
  assert.deepEqual(chips, wantChips);
});

test("cards put off with \"later\" are not to sort, and the tidy deck says when they are back", async () => {
  await addFile("Desktop/voice-memo.m4a", Buffer.alloc(2500, 7), "media");
  await page.reload();
  await page.locator("#chips .chip", { hasText: "Videos & audio" }).click();
  await waitFor(async () => (await topName()) === "voice-memo.m4a", "the memo's card");
  await page.locator("#actLater").click();
  await page.locator("#empty").waitFor();

  const st = (await api("/api/status")).body;
  assert.equal(st.counts.media, 0);
  assert.ok(st.snoozed.count >= 1, JSON.stringify(st.snoozed));
  await waitFor(async () => (await page.locator("#subline").textContent()).startsWith(
    `${st.totals.pending - st.snoozed.count} to sort`), "the count to sort without the card put off");
  const when = await page.evaluate(async (secs) => (await import("/shared/format.js")).fmtDate(secs), st.snoozed.first_back);
  const said = await page.locator("#empty").innerText();
  const n = st.snoozed.count;
  assert.match(said, new RegExp(`${n} cards? (is|are) put off`), said);
  assert.ok(said.includes(when), `${said} names ${when}`);
  await page.screenshot({ path: path.join(shots, "tidy-deck-later.png") });
});
