// The desktop dashboard: pairing a phone, counters and decks, settings, banners and quitting.
// It polls the agent's local state and redraws from it; the pairing panel and the settings
// form are left alone between polls so a code being scanned or a half-edited form stays put.

import { send, dataOf } from "/shared/api.js";
import { $ } from "/shared/dom.js";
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

var ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" };
function esc(text) {
  return String(text == null ? "" : text).replace(/[&<>"']/g, function (c) { return ESCAPES[c]; });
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

function drawPill(kind, html) {
  var pill = $("pill");
  pill.hidden = false;
  pill.className = "pill pill-" + kind;
  pill.innerHTML = html;
}

function drawConnection() {
  var st = state.status || {};
  if (st.relay) drawPill("ok", "● Connected · " + esc(state.account || "account"));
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
  var html = "";
  if (showMove) {
    html += '<div class="banner"><p><b>Move Quillmoss to Applications</b> so it can start at login and keep tracking new files.</p>' +
      '<button id="installBtn" class="btn btn-primary btn-small" type="button">Move to Applications</button></div>';
  }
  if (showUpdate) {
    var dl = safeURL(String(state.cloud || "") + "/download");
    html += '<div class="banner"><p><b>Quillmoss ' + esc(latest) + ' is available.</b> Download it and open it — it replaces this version.</p>' +
      (dl ? '<a class="btn btn-primary btn-small" href="' + esc(dl) + '" target="_blank" rel="noopener">Download</a>' : "") + "</div>";
  }
  $("banners").innerHTML = html;
  var install = $("installBtn");
  if (install) install.addEventListener("click", onInstall);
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
  var line;
  if (st.scanning) {
    line = '<p>Scanning ' + esc(st.scan_root) + "… " + esc(fmtCount(st.scan_files)) + " files so far</p>" +
      '<div class="progress" aria-hidden="true"><span></span></div>';
  } else {
    line = "<p>Last scan at " + (st.last_scan ? esc(fmtTime(st.last_scan)) : "never") +
      ". Quillmoss rescans every hour; files that appear after your first scan land in <b>New</b>.</p>";
  }
  $("scanLine").innerHTML = line;

  var counts = st.counts || {};
  var chips = "";
  (st.decks || []).forEach(function (deck) {
    var n = Number(counts[deck]) || 0;
    if (n <= 0 && deck !== "all") return;
    chips += '<span class="chip' + (deck === "new" ? " chip-new" : "") + '" data-deck="' + esc(deck) + '">' +
      '<span class="chip-label">' + esc(deckLabel(deck, DESKTOP_DECK_LABELS)) + '</span><span class="chip-count">' + esc(fmtCount(n)) + "</span></span>";
  });
  $("chips").innerHTML = chips;
}

function drawBin() {
  var st = state.status || {};
  $("binText").innerHTML = "Files you swipe left are moved to <code>" + esc(state.bin) +
    "</code>. Nothing is deleted until you empty it from your phone (it then goes to the Trash), and <code>_moved.csv</code> inside records where everything came from.";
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

function setBox(kind, html) {
  boxGen++;
  qrKind = kind;
  $("qrBox").innerHTML = html;
  return boxGen;
}

function boxNote(text) { return '<p class="qr-note">' + esc(text) + "</p>"; }

function boxCode(qr, caption) {
  var src = /^data:image\/png;base64,[A-Za-z0-9+/=]+$/.test(String(qr || "")) ? qr : "";
  if (!src) return boxNote("This code could not be drawn.");
  return '<div class="qr-tile"><img class="qr-img" src="' + esc(src) + '" width="260" height="260" alt="QR code to pair your phone"></div>' +
    '<p class="qr-caption">' + esc(caption) + "</p>";
}

function boxLoading() {
  return '<div class="qr-tile qr-wait"><span class="spinner" aria-hidden="true"></span></div><p class="qr-caption">QR code appears here</p>';
}

function drawCloudPane() {
  var pane = $("cloudPane");
  var link = state.link || {};
  var html;
  if (isLinked()) {
    html = "<p>Linked to " + esc(state.account || "your account") +
      ". Scan the code — it works on Wi-Fi or mobile data, wherever you are.</p>" +
      '<ol class="steps">' +
      "<li>Open your phone’s camera and point it at the code.</li>" +
      "<li>Tap the link, then <b>Share → Add to Home Screen</b> so Quillmoss opens like an app.</li>" +
      "<li>Turn on the daily reminder in the app’s menu.</li></ol>" +
      '<div class="pane-actions"><button id="newCodeBtn" class="btn btn-primary" type="button">New code</button>' +
      '<button id="unlinkBtn" class="btn btn-ghost" type="button">Disconnect account</button></div>';
  } else if (link.status === "waiting") {
    var verify = safeURL(link.verify_url);
    html = "<p>Finish in your browser: log in or create a free account, then approve this computer. Code: <b class=\"code\">" +
      esc(link.user_code) + "</b></p>" +
      '<div class="progress" aria-hidden="true"><span></span></div>' +
      (verify ? '<p><a id="verifyLink" class="link" href="' + esc(verify) + '" target="_blank" rel="noopener">Open the page again</a></p>' : "");
  } else {
    html = "<p>Use Quillmoss from anywhere, get a daily reminder on your phone and ✨ AI advice. Needs a free account; your files stay on this computer.</p>" +
      (link.status === "error" ? '<p class="error">' + esc(link.error) + "</p>" : "") +
      '<div class="pane-actions"><button id="linkBtn" class="btn btn-primary" type="button">Create free account or log in</button></div>';
  }
  pane.innerHTML = html;
  var b;
  if ((b = $("newCodeBtn"))) b.addEventListener("click", function () { fetchPairCode(true); });
  if ((b = $("unlinkBtn"))) b.addEventListener("click", onUnlink);
  if ((b = $("linkBtn"))) b.addEventListener("click", onLink);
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
    $("lanPane").innerHTML = '<p class="error">' + esc(errText(e)) + "</p>";
    setBox("", boxNote(errText(e)));
  });
}

function drawLan(addresses) {
  var pane = $("lanPane");
  if (!addresses.length) {
    pane.innerHTML = "<p>No network connection found.</p>";
    setBox("", boxNote("Connect this computer to Wi-Fi."));
    return;
  }
  var tailscale = addresses.some(function (a) { return a.label === "Tailscale"; });
  var html = "<p>No account needed. Your phone must be on the same Wi-Fi as this computer" +
    (tailscale ? " (or on your Tailscale network)" : "") + ".</p><div class=\"addr-list\">";
  addresses.forEach(function (a, i) {
    html += '<button class="addr' + (i === 0 ? " current" : "") + '" type="button" data-i="' + i + '">' +
      esc(a.label + " · " + hostOf(a.url)) + "</button>";
  });
  html += "</div><p class=\"note\">The code contains a secret link — treat it like a password. " +
    '<a id="lanReset" class="link" href="#">Make a new one</a> to unpair old phones.</p>';
  pane.innerHTML = html;

  function show(i) {
    var a = addresses[i];
    setBox("lan", boxCode(a.qr, a.label));
    var buttons = pane.querySelectorAll(".addr");
    for (var k = 0; k < buttons.length; k++) buttons[k].classList.toggle("current", k === i);
  }
  pane.querySelectorAll(".addr").forEach(function (b) {
    b.addEventListener("click", function () { show(Number(b.getAttribute("data-i"))); });
  });
  $("lanReset").addEventListener("click", onLanReset);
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
  if (which === "lan") $("lanPane").innerHTML = "";
  if (state) drawBox();
}

// ---------- settings form ----------

function drawFolders() {
  var list = $("folderList");
  if (!folders.length) {
    list.innerHTML = '<li class="folders-empty">No folders yet.</li>';
    return;
  }
  var html = "";
  folders.forEach(function (f, i) {
    html += '<li class="folder"><span class="folder-path" title="' + esc(f) + '">' + esc(tildePath(f)) + "</span>" +
      '<button class="folder-remove" type="button" data-i="' + i + '" aria-label="Remove ' + esc(tildePath(f)) + '" title="Remove">×</button></li>';
  });
  list.innerHTML = html;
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
    status.textContent = r.warning ? String(r.warning) : "Saved.";
    status.classList.add(r.warning ? "warn" : "ok");
    settingsLoaded = false;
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
    document.body.innerHTML = '<main class="wrap quit-wrap"><section class="card quit-card">' +
      '<img src="/shared/logo.svg" width="64" height="64" alt="">' +
      "<h1>Quillmoss has quit.</h1><p>Open it again from Applications (Mac) or the Start menu (Windows).</p></section></main>";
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
