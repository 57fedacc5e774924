// The phone app: one card at a time from the computer's files, swiped to keep, bin or file.
// This module starts it: the first hello, the offline screen, the keys and the buttons.

import { $ } from "/shared/dom.js";
import { isDeck } from "/shared/decks.js";
import { api, connect } from "./net.js";
import { S, store } from "./state.js";
import { toast } from "./ui.js";
import { drawHeader, refreshStatus } from "./header.js";
import { fill, restartQueue, topUp } from "./queue.js";
import { drawStack } from "./cards.js";
import { act, undo } from "./decide.js";
import { closeSheet } from "./sheet.js";
import { openBin } from "./bin.js";
import { openMenu } from "./menu.js";
import { closeViewer } from "./viewer.js";

// ---------- offline screen ----------
var offlineTimer = 0;

function showOffline() {
  var o = $("offline");
  if (!o.hidden) return;
  o.hidden = false;
  clearInterval(offlineTimer);
  offlineTimer = setInterval(function () { refreshStatus().catch(function () {}); }, 5000);
}

function hideOffline() {
  var o = $("offline");
  if (o.hidden) return;
  o.hidden = true;
  clearInterval(offlineTimer);
  offlineTimer = 0;
  setTimeout(function () {
    if (!S.started) start();
    else if (!S.queue.length) fill(true);
  }, 0);
}

// ---------- keys ----------
function typing(t) {
  if (!t) return false;
  var tag = (t.tagName || "").toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || t.isContentEditable;
}

function onKey(e) {
  if (e.key === "Escape") {
    closeSheet();
    closeViewer();
    return;
  }
  if (S.sheet || S.viewerOpen || typing(e.target)) return;
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  var handled = true;
  switch (e.key) {
    case "ArrowRight": act("keep"); break;
    case "ArrowLeft": act("bin"); break;
    case "ArrowUp": act("file"); break;
    case "ArrowDown": act("later"); break;
    case "z": case "Z": case "Backspace": undo(); break;
    default: handled = false;
  }
  if (handled) e.preventDefault();
}

// ---------- start-up ----------
function start() {
  if (S.starting) return Promise.resolve();
  S.starting = true;
  return api("hello").then(function (h) {
    S.hello = h && typeof h === "object" ? h : { mode: "lan" };
    if (!S.hello.mode) S.hello.mode = "lan";
    drawHeader();
    return refreshStatus().then(function () {
      restartQueue();
      startTimers();
    }, function (e) {
      if (e.status !== 503) toast(e.message);
    });
  }, function (e) {
    if (e.status !== 503) toast(e.message);
  }).then(function () { S.starting = false; });
}

function startTimers() {
  if (S.started) return;
  S.started = true;
  setInterval(function () {
    if (document.visibilityState === "visible") refreshStatus().catch(function () {});
  }, 20000);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState !== "visible") return;
    refreshStatus().then(function () { topUp(); }, function () {});
  });
}

function readDeckFromAddress() {
  var params;
  try { params = new URLSearchParams(window.location.search); } catch (e) { return; }
  var d = params.get("deck");
  if (d !== null && isDeck(d)) {
    S.deck = d;
    store.set("deck", d);
    try { window.history.replaceState(null, "", window.location.pathname + window.location.hash); } catch (e) { /* ignore */ }
  }
}

function wire() {
  $("menuBtn").addEventListener("click", openMenu);
  $("binBtn").addEventListener("click", openBin);
  $("actBin").addEventListener("click", function () { act("bin"); });
  $("actUndo").addEventListener("click", undo);
  $("actFile").addEventListener("click", function () { act("file"); });
  $("actLater").addEventListener("click", function () { act("later"); });
  $("actKeep").addEventListener("click", function () { act("keep"); });
  $("scrim").addEventListener("click", closeSheet);
  $("viewerClose").addEventListener("click", closeViewer);
  $("retryBtn").addEventListener("click", function () { start(); });
  document.addEventListener("keydown", onKey);
}

// Relative base so the same files work on the agent's port and behind the relay, under any path.
connect("api/", showOffline, hideOffline);
readDeckFromAddress();
wire();
drawHeader();
drawStack();
start();
