// Small pieces of the screen that several parts use: motion that respects the system's
// setting, a buzz, the toast and a figure with its label.

import { el, $, clear } from "/shared/dom.js";

var reduceMotionQuery = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
export function reducedMotion() { return !!(reduceMotionQuery && reduceMotionQuery.matches); }
export function flyMs() { return reducedMotion() ? 10 : 320; }
export function springMs() { return reducedMotion() ? 10 : 250; }

export function vibrate(ms) {
  try { if (navigator.vibrate) navigator.vibrate(ms); } catch (e) { /* not supported */ }
}

// ---------- toast ----------
var toastTimer = 0;
export function toast(msg) {
  if (!msg) return;
  var t = $("toast");
  // Folder paths may wrap after each slash, so that long ones wrap between folder names
  // rather than inside one.
  clear(t);
  String(msg).split("/").forEach(function (part, i, parts) {
    if (i < parts.length - 1) part += "/";
    if (part) t.appendChild(document.createTextNode(part));
    if (i < parts.length - 1) t.appendChild(document.createElement("wbr"));
  });
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { t.classList.remove("show"); }, 2200);
}

export function figure(value, label) {
  var f = el("div", "fig");
  f.appendChild(el("div", "fig-value", value));
  f.appendChild(el("div", "fig-label", label));
  return f;
}
