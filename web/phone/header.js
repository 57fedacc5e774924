// The header's title, counts and bin badge, and the row of deck chips.

import { $, el, clear } from "/shared/dom.js";
import { deckLabel } from "/shared/decks.js";
import { fmtCount } from "/shared/format.js";
import { api } from "./net.js";
import { S, store, counts, totals, toSort, deckList } from "./state.js";
import { reducedMotion } from "./ui.js";
import { drawActions, drawStack } from "./cards.js";
import { restartQueue } from "./queue.js";

export function refreshStatus() {
  return api("status").then(function (st) {
    S.status = st;
    var c = counts();
    if (!S.deck || !Object.prototype.hasOwnProperty.call(c, S.deck)) {
      S.deck = (Number(c["new"]) || 0) > 0 ? "new" : "all";
    }
    drawHeader();
    drawChips();
    if (!S.queue.length) drawStack();
    else drawActions();
    return st;
  });
}

export function drawHeader() {
  var st = S.status || {};
  var tt = totals();
  $("title").textContent = (S.hello && S.hello.device) || st.device || "Quillmoss";
  var parts = [];
  if (st.scanning) parts.push("Scanning… " + fmtCount(st.scan_files));
  parts.push(fmtCount(toSort()) + " to sort");
  if ((Number(tt.today) || 0) > 0) parts.push(fmtCount(tt.today) + " today");
  if ((Number(tt.streak) || 0) > 1) parts.push("🔥 " + tt.streak + "-day streak");
  $("subline").textContent = S.status ? parts.join(" · ") : "";
  var badge = $("binBadge");
  var bc = Number(st.bin_count) || 0;
  if (bc > 0) {
    badge.textContent = bc > 99 ? "99+" : String(bc);
    badge.hidden = false;
  } else {
    badge.hidden = true;
  }
}

export function drawChips() {
  var nav = $("chips");
  clear(nav);
  var c = counts();
  var current = null;
  deckList().forEach(function (d) {
    var n = Number(c[d]) || 0;
    if (n === 0 && d !== S.deck && d !== "all" && d !== "new") return;
    var b = el("button", "chip");
    b.type = "button";
    b.appendChild(el("span", "chip-label", deckLabel(d)));
    b.appendChild(el("span", "chip-count", fmtCount(n)));
    if (d === S.deck) { b.classList.add("current"); b.setAttribute("aria-pressed", "true"); current = b; }
    if (d === "new" && n > 0) b.classList.add("fresh");
    b.addEventListener("click", function () { chooseDeck(d); });
    nav.appendChild(b);
  });
  if (current) {
    // Scroll only the chip row; scrollIntoView could nudge the fixed page on iOS.
    var left = current.offsetLeft - (nav.clientWidth - current.offsetWidth) / 2;
    try { nav.scrollTo({ left: Math.max(0, left), behavior: reducedMotion() ? "auto" : "smooth" }); }
    catch (e) { nav.scrollLeft = Math.max(0, left); }
  }
}

export function chooseDeck(d) {
  S.deck = d;
  store.set("deck", d);
  drawChips();
  restartQueue();
}
