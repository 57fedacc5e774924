// The desktop dashboard: pairing a phone, counters and decks, settings, banners and quitting.
// It polls the agent's local state and redraws from it; the pairing panel and the settings
// form are left alone between polls so a code being scanned or a half-edited form stays put.

import { send, dataOf } from "/shared/api.js";
import { $, add, clear, el, refill } from "/shared/dom.js";
import { DESKTOP_DECK_LABELS, deckLabel } from "/shared/decks.js";
import { fmtCount, fmtSize, fmtTime } from "/shared/format.js";

var POLL_MS = 3000;
var PAIR_CHECK_MS = 60000;
// Cloud codes live ten minutes; fetching a fresh one after eight keeps the shown one valid.
var PAIR_MAX_AGE_MS = 8 * 60 * 1000;
var TOAST_MS = 2600;

var state = null;
var tab = "cloud";
var lastPairTime = 0;
var folders = [];
var settingsLoaded = false;
var prevLinkKey = null;
var qrKind = "";
// Bumped whenever the QR box is taken over, so a late reply cannot paint over a newer view.
var boxGen = 0;
var pairing = false;
var refreshing = false;
var refreshAgain = false;
// Polls are numbered so the form is refilled only from a state read after the last save.
var pollSeq = 0;
var fillFromSeq = 0;
var bannerKey = null;
var quitting = false;
var timers = [];
var toastTimer = 0;

// A field the agent's reply may lack reads as nothing, as it does when given to el().
function str(text) { return String(text == null ? "" : text); }

function button(id, cls, text, onClick) {
  var b = el("button", cls, text);
  if (id) b.id = id;
  b.type = "button";
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

// A link that opens in a new tab without handing that tab this page.
function outLink(id, cls, href, text) {
  var a = el("a", cls, text);
  if (id) a.id = id;
  a.href = href;
  a.target = "_blank";
  a.rel = "noopener";
  return a;
}

function progressBar() {
  var bar = add(el("div", "progress"), el("span"));
  bar.setAttribute("aria-hidden", "true");
  return bar;
}

// Only web addresses may become links; anything else (javascript: and the like) is dropped.
function safeURL(url) {
  try {
    var u = new URL(String(url || ""), location.href);
    if (u.protocol === "http:" || u.protocol === "https:") return u.href;
  } catch (e) { /* not a URL */ }
  return "";
}

function versionParts(v) {
  var parts = String(v || "").split(".");
  var out = [];
  for (var i = 0; i < 3; i++) out.push(/^\d+$/.test(parts[i] || "") ? parseInt(parts[i], 10) : 0);
  return out;
}

function isNewer(candidate, current) {
  var a = versionParts(candidate), b = versionParts(current);
  for (var i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
  return false;
}

function tildePath(p) {
  var home = state && state.home ? String(state.home).replace(/\/+$/, "") : "";
  if (!home) return p;
  if (p === home) return "~";
  if (p.indexOf(home + "/") === 0) return "~" + p.slice(home.length);
  return p;
}

// Every call to the agent goes through here; a failed call rejects with the agent's words,
// or with the browser's when no reply came.
function request(path, body) {
  return send(path, body).then(dataOf);
}

function toast(message) {
  var t = $("toast");
  t.textContent = message;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { t.classList.remove("show"); }, TOAST_MS);
}

function errText(e) { return e && e.message ? e.message : String(e); }

// ---------- header, banners, counters, decks, bin, footer ----------

function drawPill(kind, text) {
  var pill = $("pill");
  pill.hidden = false;
  pill.className = "pill pill-" + kind;
  pill.textContent = text;
}

function drawConnection() {
  var st = state.status || {};
  if (st.relay) drawPill("ok", "● Connected · " + (state.account || "account"));
  else if (st.linked) drawPill("wait", "Connecting to relay…");
  else drawPill("local", "Local only");
}

function drawBanners() {
  var st = state.status || {};
  var showMove = !!state.needs_move;
  var latest = state.latest || "";
  var showUpdate = latest !== "" && latest !== st.version && isNewer(latest, st.version);
  var key = [showMove, showUpdate, latest, state.cloud].join("|");
  // Rebuilt only on change, so a pressed (disabled) button is not reset by the next poll.
  if (key === bannerKey) return;
  bannerKey = key;
  var banners = [];
  if (showMove) {
    banners.push(add(el("div", "banner"),
      add(el("p"), el("b", null, "Move Quillmoss to Applications"),
        " so it can start at login and keep tracking new files."),
      button("installBtn", "btn btn-primary btn-small", "Move to Applications", onInstall)));
  }
  if (showUpdate) {
    var dl = safeURL(String(state.cloud || "") + "/download");
    banners.push(add(el("div", "banner"),
      add(el("p"), el("b", null, "Quillmoss " + latest + " is available."),
        " Download it and open it — it replaces this version."),
      dl && outLink(null, "btn btn-primary btn-small", dl, "Download")));
  }
  refill($("banners"), banners);
}

function onInstall(ev) {
  var btn = ev.currentTarget;
  btn.disabled = true;
  request("/local/install", {}).then(function () {
    toast("Moved. Quillmoss restarts from Applications…");
    setTimeout(function () { location.reload(); }, 4000);
  }, function (e) {
    toast(errText(e));
    btn.disabled = false;
  });
}

function drawCounters() {
  var t = (state.status && state.status.totals) || {};
  $("stPending").textContent = fmtCount(t.pending);
  $("stToday").textContent = fmtCount(t.today);
  $("stStreak").textContent = fmtCount(t.streak) + " 🔥";
  $("stSorted").textContent = fmtCount((Number(t.kept) || 0) + (Number(t.binned) || 0) + (Number(t.filed) || 0));
  $("stBinned").textContent = fmtSize(t.binned_bytes);
}

function drawDecks() {
  var st = state.status || {};
  if (st.scanning) {
    refill($("scanLine"),
      el("p", null, "Scanning " + str(st.scan_root) + "… " + fmtCount(st.scan_files) + " files so far"),
      progressBar());
  } else {
    refill($("scanLine"), add(el("p"),
      "Last scan at " + (st.last_scan ? fmtTime(st.last_scan) : "never") +
        ". Quillmoss rescans every hour; files that appear after your first scan land in ",
      el("b", null, "New"), "."));
  }

  var counts = st.counts || {};
  var chips = [];
  (st.decks || []).forEach(function (deck) {
    var n = Number(counts[deck]) || 0;
    if (n <= 0 && deck !== "all") return;
    var chip = el("span", "chip" + (deck === "new" ? " chip-new" : ""));
    chip.setAttribute("data-deck", deck);
    chips.push(add(chip,
      el("span", "chip-label", deckLabel(deck, DESKTOP_DECK_LABELS)),
      el("span", "chip-count", fmtCount(n))));
  });
  refill($("chips"), chips);
}

function drawBin() {
  var st = state.status || {};
  refill($("binText"), "Files you swipe left are moved to ", el("code", null, state.bin),
    ". Nothing is deleted until you empty it from your phone (it then goes to the Trash), and ",
    el("code", null, "_moved.csv"), " inside records where everything came from.");
  $("binSize").textContent = fmtSize(st.bin_bytes);
  var n = Number(st.bin_count) || 0;
  $("binCount").textContent = n === 1 ? "1 file" : fmtCount(n) + " files";
}

function drawFooter() {
  var st = state.status || {};
  $("foot").textContent = "Quillmoss " + (st.version || "") + " · " + (st.os || "") + " · " + (state.exe || "");
}

function drawTitle() {
  var t = (state.status && state.status.totals) || {};
  var sorted = (Number(t.kept) || 0) + (Number(t.binned) || 0) + (Number(t.filed) || 0);
  $("pairTitle").textContent = sorted > 0 ? "Pick up where you left off" : "Connect your phone";
}

// ---------- pairing panel ----------

function isLinked() { return !!(state && state.status && state.status.linked); }

function linkKey() {
  var link = (state && state.link) || {};
  return String(isLinked()) + "|" + (link.status || "");
}

// The box's content is a node or a list of them.
function setBox(kind, content) {
  boxGen++;
  qrKind = kind;
  refill($("qrBox"), content);
  return boxGen;
}

function boxNote(text) { return el("p", "qr-note", text); }

function boxCode(qr, caption) {
  var src = /^data:image\/png;base64,[A-Za-z0-9+/=]+$/.test(String(qr || "")) ? qr : "";
  if (!src) return boxNote("This code could not be drawn.");
  var img = el("img", "qr-img");
  img.src = src;
  img.width = 260;
  img.height = 260;
  img.alt = "QR code to pair your phone";
  return [add(el("div", "qr-tile"), img), el("p", "qr-caption", caption)];
}

function boxLoading() {
  var spinner = el("span", "spinner");
  spinner.setAttribute("aria-hidden", "true");
  return [add(el("div", "qr-tile qr-wait"), spinner), el("p", "qr-caption", "QR code appears here")];
}

function drawCloudPane() {
  var pane = $("cloudPane");
  var link = state.link || {};
  if (isLinked()) {
    refill(pane,
      el("p", null, "Linked to " + (state.account || "your account") +
        ". Scan the code — it works on Wi-Fi or mobile data, wherever you are."),
      add(el("ol", "steps"),
        el("li", null, "Open your phone’s camera and point it at the code."),
        add(el("li"), "Tap the link, then ", el("b", null, "Share → Add to Home Screen"),
          " so Quillmoss opens like an app."),
        el("li", null, "Turn on the daily reminder in the app’s menu.")),
      add(el("div", "pane-actions"),
        button("newCodeBtn", "btn btn-primary", "New code", function () { fetchPairCode(true); }),
        button("unlinkBtn", "btn btn-ghost", "Disconnect account", onUnlink)));
  } else if (link.status === "waiting") {
    var verify = safeURL(link.verify_url);
    refill(pane,
      add(el("p"), "Finish in your browser: log in or create a free account, then approve this computer. Code: ",
        el("b", "code", link.user_code)),
      progressBar(),
      verify && add(el("p"), outLink("verifyLink", "link", verify, "Open the page again")));
  } else {
    refill(pane,
      el("p", null, "Use Quillmoss from anywhere, get a daily reminder on your phone and ✨ AI advice. Needs a free account; your files stay on this computer."),
      link.status === "error" && el("p", "error", link.error),
      add(el("div", "pane-actions"),
        button("linkBtn", "btn btn-primary", "Create free account or log in", onLink)));
  }
}

function fetchPairCode(force) {
  if (tab !== "cloud" || !isLinked()) return;
  var fresh = qrKind === "cloud" && Date.now() - lastPairTime < PAIR_MAX_AGE_MS;
  if (!force && fresh) return;
  if (pairing && !force) return;
  pairing = true;
  // Keep a shown code on screen while the next one is on its way.
  var gen = qrKind === "cloud" ? boxGen : setBox("", boxLoading());
  request("/local/pair", {}).then(function (r) {
    lastPairTime = Date.now();
    if (gen !== boxGen || tab !== "cloud") return;
    setBox("cloud", boxCode(r.qr, "Valid for 10 minutes · one phone"));
  }, function (e) {
    if (gen !== boxGen || tab !== "cloud") return;
    setBox("", boxNote(errText(e)));
  }).then(function () { pairing = false; });
}

function onLink(ev) {
  var btn = ev.currentTarget;
  btn.disabled = true;
  request("/local/link", {}).then(function () {
    return refresh();
  }, function (e) {
    toast(errText(e));
    btn.disabled = false;
  });
}

function onUnlink() {
  var account = state.account || "your account";
  if (!confirm("Disconnect this computer from " + account + "? Phones paired through the relay stop working.")) return;
  request("/local/unlink", {}).then(function () {
    lastPairTime = 0;
    return refresh();
  }, function (e) { toast(errText(e)); });
}

function drawCloudBox() {
  if (isLinked()) fetchPairCode(false);
  else setBox("", boxNote("Connect an account to get a code that works anywhere — or use “Same Wi-Fi only”."));
}

function hostOf(url) {
  try { return new URL(url).host; } catch (e) { return String(url || ""); }
}

function loadLan() {
  var gen = setBox("", boxLoading());
  return request("/local/lan").then(function (r) {
    if (gen !== boxGen || tab !== "lan") return;
    drawLan(Array.isArray(r.addresses) ? r.addresses : []);
  }, function (e) {
    if (gen !== boxGen || tab !== "lan") return;
    refill($("lanPane"), el("p", "error", errText(e)));
    setBox("", boxNote(errText(e)));
  });
}

function drawLan(addresses) {
  var pane = $("lanPane");
  if (!addresses.length) {
    refill(pane, el("p", null, "No network connection found."));
    setBox("", boxNote("Connect this computer to Wi-Fi."));
    return;
  }
  var tailscale = addresses.some(function (a) { return a.label === "Tailscale"; });
  var list = el("div", "addr-list");
  var buttons = addresses.map(function (a, i) {
    return button(null, "addr" + (i === 0 ? " current" : ""), a.label + " · " + hostOf(a.url),
      function () { show(i); });
  });
  var reset = el("a", "link", "Make a new one");
  reset.id = "lanReset";
  reset.href = "#";
  reset.addEventListener("click", onLanReset);
  refill(pane,
    el("p", null, "No account needed. Your phone must be on the same Wi-Fi as this computer" +
      (tailscale ? " (or on your Tailscale network)" : "") + "."),
    add(list, buttons),
    add(el("p", "note"), "The code contains a secret link — treat it like a password. ", reset,
      " to unpair old phones."));

  function show(i) {
    var a = addresses[i];
    setBox("lan", boxCode(a.qr, a.label));
    for (var k = 0; k < buttons.length; k++) buttons[k].classList.toggle("current", k === i);
  }
  show(0);
}

function onLanReset(ev) {
  ev.preventDefault();
  request("/local/lan/reset", {}).then(function () {
    toast("New code made. Old phones need to scan again.");
    if (tab === "lan") loadLan();
  }, function (e) { toast(errText(e)); });
}

function drawBox() {
  if (tab === "cloud") drawCloudBox();
  else if (qrKind !== "lan") loadLan();
}

function drawPairing() {
  drawCloudPane();
  drawBox();
}

function selectTab(which) {
  tab = which;
  var tabs = document.querySelectorAll(".tab");
  for (var i = 0; i < tabs.length; i++) {
    var on = tabs[i].getAttribute("data-tab") === which;
    tabs[i].setAttribute("aria-selected", on ? "true" : "false");
    tabs[i].classList.toggle("current", on);
  }
  $("cloudPane").hidden = which !== "cloud";
  $("lanPane").hidden = which !== "lan";
  qrKind = "";
  if (which === "lan") clear($("lanPane"));
  if (state) drawBox();
}

// ---------- settings form ----------

function drawFolders() {
  var list = $("folderList");
  if (!folders.length) {
    refill(list, el("li", "folders-empty", "No folders yet."));
    return;
  }
  refill(list, folders.map(function (f, i) {
    var path = el("span", "folder-path", tildePath(f));
    path.title = f;
    var remove = button(null, "folder-remove", "×");
    remove.setAttribute("data-i", String(i));
    remove.setAttribute("aria-label", "Remove " + tildePath(f));
    remove.title = "Remove";
    return add(el("li", "folder"), path, remove);
  }));
}

function fillSettings() {
  var s = state.settings || {};
  folders = Array.isArray(s.roots) ? s.roots.map(String) : [];
  drawFolders();
  $("timeInput").value = s.daily_time || "";
  $("nudgeBox").checked = !!s.daily_nudge;
  $("alertBox").checked = !!s.desktop_alert;
  $("autostartBox").checked = !!state.autostart;
  $("codeBox").checked = !!s.include_code;
  $("aiBox").checked = !!s.ai_snippets;
  $("largeInput").value = s.large_mb ? String(s.large_mb) : "";
  settingsLoaded = true;
}

function addFolder() {
  var input = $("folderInput");
  var text = input.value.trim();
  if (!text) return;
  folders.push(text);
  input.value = "";
  drawFolders();
}

function formSettings() {
  var large = Number($("largeInput").value);
  return {
    roots: folders.slice(),
    daily_time: $("timeInput").value.trim() || "19:00",
    daily_nudge: $("nudgeBox").checked,
    desktop_alert: $("alertBox").checked,
    autostart: $("autostartBox").checked,
    include_code: $("codeBox").checked,
    ai_snippets: $("aiBox").checked,
    large_mb: $("largeInput").value.trim() === "" || !isFinite(large) || large === 0 ? 200 : Math.round(large)
  };
}

function onSave() {
  var btn = $("saveBtn"), status = $("saveStatus");
  btn.disabled = true;
  status.className = "save-status";
  status.textContent = "";
  request("/local/settings", formSettings()).then(function (r) {
    // The agent may store other values than those sent (a size below its least, a folder
    // written out in full): the form shows what it stored as it says "Saved.".
    if (r.settings && state) {
      var autostart = $("autostartBox").checked;
      state.settings = r.settings;
      fillSettings();
      // Whether it starts at login is the computer's to say; the next look at the state does.
      $("autostartBox").checked = autostart;
    }
    settingsLoaded = false;
    status.textContent = r.warning ? String(r.warning) : "Saved.";
    status.classList.add(r.warning ? "warn" : "ok");
    fillFromSeq = pollSeq + 1;
    return refresh();
  }, function (e) {
    status.textContent = errText(e);
    status.classList.add("error");
  }).then(function () { btn.disabled = false; });
}

// ---------- refresh loop ----------

function refresh() {
  if (quitting) return Promise.resolve();
  if (refreshing) {
    refreshAgain = true;
    return Promise.resolve();
  }
  refreshing = true;
  var seq = ++pollSeq;
  return request("/local/state").then(function (s) {
    if (quitting) return;
    state = s;
    drawConnection();
    drawBanners();
    drawTitle();
    drawCounters();
    drawDecks();
    drawBin();
    drawFooter();
    var key = linkKey();
    if (key !== prevLinkKey) {
      prevLinkKey = key;
      drawPairing();
    }
    if (!settingsLoaded && seq >= fillFromSeq) fillSettings();
  }, function () {
    if (!quitting) drawPill("down", "Not running");
  }).then(function () {
    refreshing = false;
    if (refreshAgain) {
      refreshAgain = false;
      return refresh();
    }
  });
}

function onRescan() {
  request("/api/rescan", {}).then(function () {
    toast("Rescanning…");
    setTimeout(refresh, 800);
  }, function (e) { toast(errText(e)); });
}

function onQuit() {
  if (!confirm("Quit Quillmoss? Your phone can’t reach this computer until you open it again.")) return;
  request("/local/quit", {}).then(function () {
    quitting = true;
    timers.forEach(clearInterval);
    document.body.classList.add("quit");
    var logo = el("img");
    logo.src = "/shared/logo.svg";
    logo.width = 64;
    logo.height = 64;
    logo.alt = "";
    refill(document.body, add(el("main", "wrap quit-wrap"), add(el("section", "card quit-card"),
      logo,
      el("h1", null, "Quillmoss has quit."),
      el("p", null, "Open it again from Applications (Mac) or the Start menu (Windows)."))));
  }, function (e) { toast(errText(e)); });
}

function start() {
  $("tabCloud").addEventListener("click", function () { selectTab("cloud"); });
  $("tabLan").addEventListener("click", function () { selectTab("lan"); });
  $("quitBtn").addEventListener("click", onQuit);
  $("rescanBtn").addEventListener("click", onRescan);
  $("revealBtn").addEventListener("click", function () {
    request("/local/reveal-bin", {}).catch(function (e) { toast(errText(e)); });
  });
  $("addBtn").addEventListener("click", addFolder);
  $("folderInput").addEventListener("keydown", function (ev) {
    if (ev.key === "Enter") { ev.preventDefault(); addFolder(); }
  });
  $("folderList").addEventListener("click", function (ev) {
    var b = ev.target.closest(".folder-remove");
    if (!b) return;
    folders.splice(Number(b.getAttribute("data-i")), 1);
    drawFolders();
  });
  $("saveBtn").addEventListener("click", onSave);
  selectTab("cloud");
  refresh();
  timers.push(setInterval(refresh, POLL_MS));
  timers.push(setInterval(function () {
    if (state && tab === "cloud" && isLinked()) fetchPairCode(false);
  }, PAIR_CHECK_MS));
}

start();
