// The desktop dashboard in a real browser: Debian's chromium, driven by playwright-core, at a
// desktop viewport, against the real agent in demo mode on a generated home folder and the
// stand-in cloud service.
//
//   node --test tests/browser/desk.test.mjs   (QM_BINARY = the agent, QM_CLOUD_BINARY = the
//                                              stand-in cloud, CHROMIUM = the browser,
//                                              QM_SCREENSHOTS = where the pictures go)
//
// Two agents run: the main one, whose cloud offers 1.0.1, and a second one whose cloud offers
// 1.0.0 (the running version). The agent learns the newest version only on its first loop
// tick, a minute after start, so both start first and the version checks come last.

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
const hostileFolder = "<img src=x onerror=alert(1)> & 'q'";

let tmp, browser, ctx, page;
let main, other; // { home, base, proc, cloud, cloudProc }
const alerts = [];
const children = [];

function makeHome(name) {
  const h = path.join(tmp, name);
  const put = (rel, data, daysOld) => putFile(h, rel, data, daysOld);
  put("Downloads/setup-tool-1.2.dmg", Buffer.alloc(4000, 1), 10);
  put("Downloads/notes.txt", "call the plumber\n", 5);
  put("Downloads/archive.zip", Buffer.alloc(6000, 4), 40);
  put("Documents/report.docx", Buffer.alloc(5000, 3), 400);
  put("Documents/budget.pdf", Buffer.alloc(7000, 5), 30);
  put("Desktop/Screenshot 2024-03-01 at 10.00.00.png", Buffer.alloc(3000, 2), 60);
  fs.mkdirSync(path.join(h, hostileFolder), { recursive: true });
  return h;
}

async function startCloud(latest) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const data = fs.mkdtempSync(path.join(tmp, "cloud-"));
  const proc = spawn(
    cloudBinary,
    ["--port", String(port), "--data", data, "--latest", latest, "--base-url", base, "--interval", "1"],
    { stdio: "ignore" },
  );
  children.push(proc);
  await waitFor(async () => (await fetch(base + "/link")).ok, "the stand-in cloud");
  return { base, proc };
}

async function startAgent(name, cloud) {
  const home = makeHome(name);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const proc = spawnDemo(home, port, { QUILLMOSS_CLOUD: cloud.base });
  children.push(proc);
  const agent = { home, base, proc, cloud: cloud.base };
  await waitFor(async () => (await api(agent, "/api/status")).body.last_scan > 0, "the first scan");
  return agent;
}

async function api(agent, p, body) {
  const init = { headers: { "X-Quillmoss": "1" } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(agent.base + p, init);
  return { status: r.status, body: await r.json().catch(() => null) };
}

const localState = async (agent = main) => (await api(agent, "/local/state")).body;

// The text a QR code image (a data URI) stands for, read back by zbarimg.
function decodeQR(dataURI) {
  const m = /^data:image\/png;base64,(.+)$/.exec(dataURI);
  assert.ok(m, "a PNG data URI");
  const file = path.join(tmp, `qr-${Date.now()}.png`);
  fs.writeFileSync(file, Buffer.from(m[1], "base64"));
  return execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" }).trim();
}

async function openDashboard(agent = main) {
  const p = await ctx.newPage();
  p.on("dialog", (d) => {
    alerts.push(d.message());
    d.dismiss();
  });
  await p.goto(agent.base + "/");
  await p.locator("#pill").filter({ hasText: /\S/ }).waitFor();
  return p;
}

const text = (sel, p = page) => p.locator(sel).innerText();

// A dashboard of the main agent whose state replies are changed by `patch` on their way; for
// what the agent cannot be brought to say on this machine.
async function pageWithState(patch) {
  const p = await ctx.newPage();
  p.on("dialog", (d) => {
    alerts.push(d.message());
    d.dismiss();
  });
  await p.route("**/local/state", async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    route.fulfill({ response: res, json: typeof patch === "function" ? patch(body) : { ...body, ...patch } });
  });
  await p.goto(main.base + "/");
  await p.locator("#pill").filter({ hasText: /\S/ }).waitFor();
  return p;
}

before(async () => {
  assert.ok(binary, "QM_BINARY names the agent");
  assert.ok(cloudBinary, "QM_CLOUD_BINARY names the stand-in cloud service");
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qm-desk-"));
  const [cloudNew, cloudSame] = await Promise.all([startCloud("1.0.1"), startCloud("1.0.0")]);
  [main, other] = await Promise.all([startAgent("home", cloudNew), startAgent("home2", cloudSame)]);
  browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
  ctx = await browser.newContext({ viewport: { width: 1280, height: 900 },
    deviceScaleFactor: 1,
    locale: "en-GB",
    timezoneId: "UTC",
  });
  page = await openDashboard();
});

after(async () => {
  await browser?.close();
  for (const c of children) if (c.exitCode === null) c.kill("SIGTERM");
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test("the counters, the bin and the deck chips follow the agent's status", async () => {
  assert.equal(await text("#pairTitle"), "Connect your phone");
  assert.equal(await text("#pill"), "Local only");

  // One file binned through the phone API: the bin card, the title and the all-time counters
  // must all pick it up on the next poll.
  const { items } = (await api(main, "/api/queue?deck=all&n=30")).body;
  const dmg = items.find((i) => i.name === "setup-tool-1.2.dmg");
  assert.equal((await api(main, "/api/decide", { id: dmg.id, action: "bin" })).status, 200);
  await waitFor(async () => (await text("#binCount")) === "1 file", "the bin count");
  assert.equal(await text("#binSize"), "4 KB");
  assert.equal(await text("#pairTitle"), "Pick up where you left off");

  const st = (await api(main, "/api/status")).body;
  const t = st.totals;
  const n = (v) => v.toLocaleString("en-GB");
  assert.equal(await text("#stPending"), n(t.pending));
  assert.equal(await text("#stToday"), n(t.today));
  assert.equal(await text("#stStreak"), `${n(t.streak)} 🔥`);
  assert.equal(await text("#stSorted"), n(t.kept + t.binned + t.filed));
  assert.equal(await text("#stBinned"), "4 KB");

  // Only decks with cards get a chip, "all" always does, in the agent's deck order.
  assert.ok(st.decks.some((d) => d !== "all" && !st.counts[d]), "some deck is empty, so the rule is tested");
  const want = st.decks
    .filter((d) => d === "all" || st.counts[d] > 0)
    .map((d) => [d, String(st.counts[d] || 0)]);
  const got = await page.locator("#chips .chip").evaluateAll((els) =>
    els.map((e) => [e.dataset.deck, e.querySelector(".chip-count").textContent]),
  );
  assert.deepEqual(got, want);
  // "all" keeps its chip even when everything is sorted.
  const empty = await pageWithState((b) => ({
    ...b,
    status: { ...b.status, counts: Object.fromEntries(b.status.decks.map((d) => [d, 0])) },
  }));
  assert.deepEqual(await empty.locator("#chips .chip").allInnerTexts().then((a) => a.map((x) => x.replace(/\s+/g, " "))), ["Everything 0"]);
  await empty.close();
  const labels = await page.locator("#chips .chip-label").allTextContents();
  assert.equal(labels[st.decks.filter((d) => d === "all" || st.counts[d] > 0).indexOf("all")], "Everything");

  // The browser runs in en-GB on UTC (see before), so the clock reads 24-hour UTC.
  const at = new Date(st.last_scan * 1000).toISOString().slice(11, 16);
  assert.equal(
    await text("#scanLine"),
    `Last scan at ${at}. Quillmoss rescans every hour; files that appear after your first scan land in New.`,
  );
  const s = await localState();
  assert.equal(await text("#foot"), `Quillmoss ${st.version} · ${st.os} · ${s.exe}`);
  assert.equal(await page.locator("#binText code").first().textContent(), s.bin);
});

test("the code deck's chip reads \"Code projects\" here, where the phone says \"Code\"", async () => {
  // This home has no code, so the agent's reply is given some.
  const p = await pageWithState((b) => ({ ...b, status: { ...b.status, counts: { ...b.status.counts, code: 2 } } }));
  try {
    const chip = p.locator('#chips .chip[data-deck="code"]');
    assert.equal(await chip.locator(".chip-label").textContent(), "Code projects");
    assert.equal(await chip.locator(".chip-count").textContent(), "2");
  } finally {
    await p.close();
  }
});

test("rescan asks the agent to scan and says so", async () => {
  const req = page.waitForRequest((r) => r.url().endsWith("/api/rescan") && r.method() === "POST");
  await page.getByRole("button", { name: "Rescan now" }).click();
  assert.equal((await req).headers()["x-quillmoss"], "1");
  await page.locator("#toast.show", { hasText: "Rescanning…" }).waitFor();
});

// The request body of the next settings save, and the status text it ends with.
async function save() {
  const sent = page.waitForRequest((r) => r.url().endsWith("/local/settings") && r.method() === "POST");
  await page.getByRole("button", { name: "Save settings" }).click();
  const body = JSON.parse((await sent).postData());
  await waitFor(async () => (await text("#saveStatus")) !== "", "the save status");
  return { body, status: await text("#saveStatus") };
}

test("saving fills in the default time and size for empty fields", async () => {
  const cases = [
    { time: "", size: "", sent: { daily_time: "19:00", large_mb: 200 } },
    { time: "07:30", size: "0", sent: { daily_time: "07:30", large_mb: 200 } },
    { time: " 8:05 ", size: "50", sent: { daily_time: "8:05", large_mb: 50 } },
  ];
  for (const c of cases) {
    await page.fill("#timeInput", c.time);
    await page.fill("#largeInput", c.size);
    const { body, status } = await save();
    assert.equal(status, "Saved.", JSON.stringify(c));
    assert.equal(body.daily_time, c.sent.daily_time);
    assert.equal(body.large_mb, c.sent.large_mb);
    assert.deepEqual(Object.keys(body).sort(), [
      "ai_snippets", "autostart", "daily_nudge", "daily_time", "desktop_alert", "include_code", "large_mb", "roots",
    ]);
    // The form is filled again from the stored settings.
    const stored = (await localState()).settings;
    assert.equal(stored.daily_time, c.sent.daily_time);
    await waitFor(async () => (await page.inputValue("#timeInput")) === c.sent.daily_time, "the refilled time");
    assert.equal(await page.inputValue("#largeInput"), String(stored.large_mb));
  }
});

test("\"Saved.\" comes with the form showing what was stored, not what was typed", async () => {
  // While a save is checked, the dashboard's looks at the agent's state are held back, so
  // only the answer to the save itself can have put the stored values in the form.
  let hold = false;
  await page.route("**/local/state", async (route) => {
    if (hold) await new Promise((r) => setTimeout(r, 3000));
    route.continue().catch(() => {});
  });
  try {
    const cases = [
      { field: "#largeInput", typed: "5", shown: "10", stored: (s) => String(s.large_mb) },
      { field: "#timeInput", typed: " 7:45 ", shown: "7:45", stored: (s) => s.daily_time },
    ];
    for (const c of cases) {
      await page.fill(c.field, c.typed);
      hold = true;
      const { status } = await save();
      const shown = await page.inputValue(c.field);
      hold = false;
      assert.equal(status, "Saved.", JSON.stringify(c));
      assert.equal(shown, c.shown, JSON.stringify(c));
      assert.equal(c.stored((await localState()).settings), c.shown);
      await waitFor(() => page.locator("#saveBtn").isEnabled(), "the save button back");
    }
  } finally {
    await page.unroute("**/local/state");
  }
  await page.fill("#largeInput", "200");
  assert.equal((await save()).status, "Saved.");
});

test("check boxes are sent as they are ticked", async () => {
  const boxes = { "#nudgeBox": "daily_nudge", "#alertBox": "desktop_alert", "#codeBox": "include_code", "#aiBox": "ai_snippets" };
  const before = (await localState()).settings;
  for (const [sel, key] of Object.entries(boxes)) await page.setChecked(sel, !before[key]);
  const { body, status } = await save();
  assert.equal(status, "Saved.");
  for (const key of Object.values(boxes)) assert.equal(body[key], !before[key], key);
  const after = (await localState()).settings;
  for (const key of Object.values(boxes)) assert.equal(after[key], !before[key], key);
});

test("a refused save shows the agent's reason and keeps the form as edited", async () => {
  const before = (await localState()).settings;
  const cases = [
    { time: "24:00", error: "daily time must look like 19:00" },
    { folder: "/tmp", error: "folders must be inside your home folder: /tmp" },
    { folder: "~/Nowhere", error: `not a folder: ${path.join(main.home, "Nowhere")}` },
  ];
  for (const c of cases) {
    if (c.time) await page.fill("#timeInput", c.time);
    if (c.folder) {
      await page.fill("#folderInput", c.folder);
      await page.getByRole("button", { name: "Add" }).click();
    }
    const { status } = await save();
    assert.equal(status, c.error);
    assert.deepEqual((await localState()).settings, before, "nothing was stored");
    // Still as the user left it, through several polls.
    await page.waitForTimeout(3500);
    if (c.time) {
      assert.equal(await page.inputValue("#timeInput"), c.time);
      await page.fill("#timeInput", before.daily_time);
    }
    if (c.folder) {
      const last = page.locator("#folderList .folder").last();
      assert.equal(await last.locator(".folder-path").textContent(), c.folder);
      await last.locator(".folder-remove").click();
    }
  }
  assert.equal((await save()).status, "Saved.");
});

test("removing every folder shows \"No folders yet.\" and the form keeps working", async () => {
  const rows = page.locator("#folderList .folder");
  assert.ok((await rows.count()) > 0);
  const first = (await localState()).settings.roots[0];
  assert.equal(await rows.first().locator(".folder-path").getAttribute("title"), first);
  assert.equal(await rows.first().locator(".folder-path").textContent(), "~" + first.slice(main.home.length));
  while ((await rows.count()) > 0) await rows.first().locator(".folder-remove").click();
  assert.equal(await text("#folderList"), "No folders yet.");

  const { body, status } = await save();
  assert.deepEqual(body.roots, []);
  assert.equal(status, "Saved.");
  assert.equal((await localState()).settings.roots, null);
  await page.waitForTimeout(3500);
  assert.equal(await text("#folderList"), "No folders yet.");

  // Adding works again afterwards; names are shown as text, never as markup.
  for (const f of ["~/Downloads", "  ~/" + hostileFolder + "  "]) {
    await page.fill("#folderInput", f);
    await page.press("#folderInput", "Enter");
  }
  await page.fill("#folderInput", "   ");
  await page.getByRole("button", { name: "Add" }).click();
  assert.deepEqual(await page.locator("#folderList .folder-path").allTextContents(), ["~/Downloads", "~/" + hostileFolder]);
  assert.equal((await save()).status, "Saved.");
  const roots = [path.join(main.home, "Downloads"), path.join(main.home, hostileFolder)];
  assert.deepEqual((await localState()).settings.roots, roots);
  await waitFor(
    async () => (await page.locator("#folderList .folder-path").evaluateAll((e) => e.map((x) => x.title))).join("|") === roots.join("|"),
    "the refilled folder list",
  );
  assert.deepEqual(await page.locator("#folderList .folder-path").allTextContents(), ["~/Downloads", "~/" + hostileFolder]);
  assert.deepEqual(alerts, []);
});

test("the Same Wi-Fi tab shows the agent's pairing code", async (t) => {
  const lan = (await api(main, "/local/lan")).body.addresses;
  const fetched = page.waitForResponse((r) => r.url().endsWith("/local/lan"));
  await page.getByRole("tab", { name: "Same Wi-Fi only" }).click();
  await fetched;
  if (!lan || lan.length === 0) {
    // A computer without a private address (a build box, say) has nothing to offer.
    t.diagnostic("no private network address here: only the empty case is checked");
    await page.locator("#lanPane", { hasText: "No network connection found." }).waitFor();
    assert.equal(await text("#qrBox"), "Connect this computer to Wi-Fi.");
  } else {
    const img = page.locator("#qrBox img");
    await img.waitFor();
    assert.equal(decodeQR(await img.getAttribute("src")), lan[0].url);
    assert.match(lan[0].url, /^http:\/\/[\d.]+:\d+\/m\?k=.+/);
    assert.equal(await page.locator("#qrBox .qr-caption").textContent(), lan[0].label);
    const host = new URL(lan[0].url).host;
    await page.getByRole("button", { name: `${lan[0].label} · ${host}` }).waitFor();
    t.diagnostic(`decoded the code for ${host}`);
  }
  await page.locator(".pairing").screenshot({ path: path.join(shots, "desk-lan.png") });
  await page.getByRole("tab", { name: "Anywhere" }).click();
});

test("several addresses get a button each, and a new LAN code is fetched after a reset", async () => {
  // The computer's own addresses are whatever the machine has; the page is fed two.
  const onePixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=";
  const addresses = [
    { label: "Same Wi-Fi", qr: onePixel, url: "http://192.168.1.20:4848/m?k=one" },
    { label: "Tailscale", qr: onePixel, url: "http://100.101.1.2:4848/m?k=one" },
  ];
  let lanCalls = 0;
  await page.route("**/local/lan", (route) => {
    lanCalls++;
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ addresses }) });
  });
  try {
    await page.getByRole("tab", { name: "Same Wi-Fi only" }).click();
    await page.locator("#lanPane", { hasText: "(or on your Tailscale network)." }).waitFor();
    assert.match(await text("#lanPane"), /^No account needed\. Your phone must be on the same Wi-Fi as this computer \(or on your Tailscale network\)\./);
    assert.equal(await page.locator("#qrBox .qr-caption").textContent(), "Same Wi-Fi");
    await page.getByRole("button", { name: "Tailscale · 100.101.1.2:4848" }).click();
    assert.equal(await page.locator("#qrBox .qr-caption").textContent(), "Tailscale");
    assert.equal(await page.locator("#qrBox img").getAttribute("alt"), "QR code to pair your phone");
    await page.getByRole("button", { name: "Same Wi-Fi · 192.168.1.20:4848" }).click();
    assert.equal(await page.locator("#qrBox .qr-caption").textContent(), "Same Wi-Fi");
    assert.equal(lanCalls, 1);

    const reset = page.waitForRequest((r) => r.url().endsWith("/local/lan/reset") && r.method() === "POST");
    await page.getByRole("link", { name: "Make a new one" }).click();
    await reset;
    await page.locator("#toast.show", { hasText: "New code made. Old phones need to scan again." }).waitFor();
    await waitFor(() => lanCalls === 2, "the addresses fetched again");
  } finally {
    await page.unroute("**/local/lan");
    await page.getByRole("tab", { name: "Anywhere" }).click();
  }
});

test("linking through the cloud's page connects the relay and the pill says so", async () => {
  assert.match(await text("#cloudPane"), /^Use Quillmoss from anywhere, get a daily reminder on your phone and ✨ AI advice\./);
  assert.equal(await text("#qrBox"), "Connect an account to get a code that works anywhere — or use “Same Wi-Fi only”.");
  await page.getByRole("button", { name: "Create free account or log in" }).click();
  const again = page.getByRole("link", { name: "Open the page again" });
  await again.waitFor();
  const code = (await localState()).link.user_code;
  assert.match(await text("#cloudPane"), new RegExp(`Code: ${code}$`, "m"));
  await page.locator(".pairing").screenshot({ path: path.join(shots, "desk-linking.png"), animations: "disabled" });

  const [cloudPage] = await Promise.all([ctx.waitForEvent("page"), again.click()]);
  await cloudPage.waitForLoadState();
  assert.ok(cloudPage.url().startsWith(main.cloud + "/link"));
  // Once linked, the Anywhere tab fetches a cloud code by itself: exactly one.
  const pairs = [];
  page.on("request", (r) => r.url().endsWith("/local/pair") && pairs.push(r));
  const pair = page.waitForResponse((r) => r.url().endsWith("/local/pair"), { timeout: 20000 });
  await cloudPage.fill('input[name="email"]', "sam@example.com");
  await cloudPage.click('button[value="approve"]');
  await cloudPage.getByText("This computer is now linked to sam@example.com.").waitFor();
  await cloudPage.close();

  // Linked first ("Connecting to relay…", often too brief to see), then the relay is up.
  await page.locator("#pill", { hasText: "● Connected · sam@example.com" }).waitFor({ timeout: 20000 });
  const reply = await (await pair).json();
  assert.match(await text("#cloudPane"), /^Linked to sam@example\.com\. Scan the code — it works on Wi-Fi or mobile data, wherever you are\./);
  const img = page.locator("#qrBox img");
  await img.waitFor();
  assert.equal(await img.getAttribute("src"), reply.qr);
  assert.equal(decodeQR(reply.qr), reply.url);
  assert.equal(await page.locator("#qrBox .qr-caption").textContent(), "Valid for 10 minutes · one phone");
  let polls = 0;
  const countPoll = (r) => r.url().endsWith("/local/state") && polls++;
  page.on("request", countPoll);
  await waitFor(() => polls >= 2, "two more polls");
  page.off("request", countPoll);
  assert.equal(pairs.length, 1, "later polls keep the code");

  await page.getByRole("button", { name: "New code" }).click();
  await waitFor(() => pairs.length === 2, "a new code on request");
});

test("a cloud code is fetched once on opening, and again only when eight minutes have passed", async () => {
  const p = await ctx.newPage();
  await p.clock.install();
  let pairs = 0;
  p.on("request", (r) => r.url().endsWith("/local/pair") && pairs++);
  try {
    await p.goto(main.base + "/");
    await p.locator("#qrBox img").waitFor();
    assert.equal(pairs, 1);
    await p.clock.fastForward("07:00");
    await p.clock.fastForward("00:59");
    await p.waitForTimeout(500);
    assert.equal(pairs, 1, "a code under eight minutes old is kept");
    await p.clock.fastForward("01:05");
    await waitFor(() => pairs === 2, "a fresh code after eight minutes");
  } finally {
    await p.close();
  }
});

test("the version banner shows only for a newer version than the running one", async () => {
  const running = (await localState()).status.version;
  assert.equal(running, "1.0.0", "the table below assumes the running version");
  const cases = [
    { latest: "1.0.1", shown: true },
    { latest: "1.1", shown: true },
    { latest: "2", shown: true },
    { latest: "1.0.10", shown: true },
    { latest: "", shown: false },
    { latest: "1.0.0", shown: false },
    { latest: "0.9.9", shown: false },
    { latest: "1.0.0.7", shown: false },
    { latest: "1.0.x", shown: false },
    { latest: "<b>9</b>", shown: false },
  ];
  for (const c of cases) {
    const p = await pageWithState({ latest: c.latest, needs_move: false });
    const banners = await p.locator("#banners .banner").allInnerTexts();
    assert.equal(banners.length, c.shown ? 1 : 0, JSON.stringify(c));
    if (c.shown) assert.match(banners[0], new RegExp(`^Quillmoss ${c.latest.replace(/\./g, "\\.")} is available\\.`));
    await p.close();
  }
});

test("the move banner comes first and its button installs, or says why not", async () => {
  const p = await pageWithState({ latest: "1.0.1", needs_move: true });
  try {
    const banners = p.locator("#banners .banner");
    assert.equal(await banners.count(), 2);
    assert.equal(
      (await banners.first().innerText()).replace(/\s+/g, " ").trim(),
      "Move Quillmoss to Applications so it can start at login and keep tracking new files. Move to Applications",
    );
    assert.equal(await banners.first().locator("b").textContent(), "Move Quillmoss to Applications");
    assert.match(await banners.nth(1).innerText(), /^Quillmoss 1\.0\.1 is available\./);

    const replies = [
      { status: 500, json: { error: "copy failed: <disk full>" } },
      { status: 200, json: { ok: true } },
    ];
    let calls = 0;
    await p.route("**/local/install", (route) => route.fulfill(replies[calls++]));
    const button = p.getByRole("button", { name: "Move to Applications" });
    await button.click();
    await p.locator("#toast.show", { hasText: "copy failed: <disk full>" }).waitFor();
    await waitFor(() => button.isEnabled(), "the button enabled again");

    await button.click();
    assert.ok(await button.isDisabled(), "the button waits for the reply");
    await p.locator("#toast.show", { hasText: "Moved. Quillmoss restarts from Applications…" }).waitFor();
    // The page reloads a few seconds later to find the restarted copy.
    await p.waitForEvent("load", { timeout: 8000 });
    assert.equal(calls, 2);
  } finally {
    await p.close();
  }
});

test("a newer version on offer shows the banner, the running one does not", async () => {
  await waitFor(async () => (await localState(main)).latest !== "", "the version check", 120000);
  await waitFor(async () => (await localState(other)).latest !== "", "the other version check", 30000);
  assert.equal((await localState(other)).latest, "1.0.0");

  const banner = page.locator("#banners .banner");
  await banner.waitFor();
  assert.equal(await banner.count(), 1);
  assert.equal(
    await banner.innerText().then((s) => s.replace(/\s+/g, " ").trim()),
    "Quillmoss 1.0.1 is available. Download it and open it — it replaces this version. Download",
  );
  assert.equal(await banner.locator("b").textContent(), "Quillmoss 1.0.1 is available.");
  const link = banner.getByRole("link", { name: "Download" });
  assert.equal(await link.getAttribute("href"), main.cloud + "/download");
  assert.equal(await link.getAttribute("target"), "_blank");

  const same = await openDashboard(other);
  await same.waitForTimeout(3500);
  assert.equal(await same.locator("#banners .banner").count(), 0);
  await same.close();
});

test("screenshots in light and dark", async () => {
  await page.locator("#toast.show").waitFor({ state: "detached" });
  await page.waitForTimeout(300); // the toast's fade
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(shots, `desk-${scheme}.png`), fullPage: true, animations: "disabled" });
  }
  await page.emulateMedia({ colorScheme: "light" });
});

test("disconnecting asks first and goes back to local only", async () => {
  const dialogs = [];
  const handler = (d) => {
    dialogs.push(d.message());
    d.accept();
  };
  page.removeAllListeners("dialog");
  page.on("dialog", handler);
  try {
    await page.getByRole("button", { name: "Disconnect account" }).click();
    await page.locator("#pill", { hasText: "Local only" }).waitFor();
    assert.deepEqual(dialogs, ["Disconnect this computer from sam@example.com? Phones paired through the relay stop working."]);
    assert.equal((await localState()).account, "");
    await page.getByRole("button", { name: "Create free account or log in" }).waitFor();
  } finally {
    page.off("dialog", handler);
    page.on("dialog", (d) => {
      alerts.push(d.message());
      d.dismiss();
    });
  }
});

test("quitting asks first, ends the agent and says so", async () => {
  const p = await ctx.newPage();
  const dialogs = [];
  p.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await p.goto(other.base + "/");
  await p.locator("#pill", { hasText: "Local only" }).waitFor();
  const exited = new Promise((r) => other.proc.once("exit", r));
  await p.getByRole("button", { name: "Quit" }).click();
  await p.getByText("Quillmoss has quit.").waitFor();
  assert.equal(await p.locator("main").innerText().then((s) => s.replace(/\s+/g, " ").trim()),
    "Quillmoss has quit. Open it again from Applications (Mac) or the Start menu (Windows).");
  assert.deepEqual(dialogs, ["Quit Quillmoss? Your phone can’t reach this computer until you open it again."]);
  await exited;
  await p.close();
});

test("with the agent stopped the pill says \"Not running\" within 3 seconds and the rest stays", async () => {
  const pending = await text("#stPending");
  const chips = await text("#chips");
  const exited = new Promise((r) => main.proc.once("exit", r));
  main.proc.kill("SIGTERM");
  await exited;
  await page.locator("#pill", { hasText: "Not running" }).waitFor({ timeout: 3500 });
  assert.equal(await text("#stPending"), pending);
  assert.equal(await text("#chips"), chips);
  await page.screenshot({ path: path.join(shots, "desk-stopped.png") });
  assert.deepEqual(alerts, []);
});
