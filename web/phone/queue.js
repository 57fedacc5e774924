// The cards in hand: fetched a few at a time from the chosen deck, never one already decided.

import { api } from "./net.js";
import { S } from "./state.js";
import { toast } from "./ui.js";
import { drawStack } from "./cards.js";
import { askAI } from "./decide.js";

export function restartQueue() {
  S.queue = [];
  S.fillGen++;
  drawStack();
  fill(true);
}

export function fill(scratch) {
  if (S.loading) {
    if (scratch) S.refillAfter = true;
    return Promise.resolve();
  }
  if (!scratch && S.queue.length >= 4) return Promise.resolve();
  if (!S.deck) return Promise.resolve();
  S.loading = true;
  var gen = S.fillGen;
  var ids = S.queue.map(function (it) { return it.id; });
  S.done.forEach(function (id) { ids.push(id); });
  var exclude = ids.slice(-150).join(",");
  var url = "queue?deck=" + encodeURIComponent(S.deck) +
    "&sort=" + encodeURIComponent(S.sort) + "&n=8&exclude=" + exclude;
  if (!S.queue.length) drawStack();
  return api(url).then(function (r) {
    if (gen !== S.fillGen) return;
    var items = Array.isArray(r.items) ? r.items : [];
    var have = new Set(S.queue.map(function (it) { return it.id; }));
    items.forEach(function (it) {
      if (!it || have.has(it.id) || S.done.has(it.id)) return;
      have.add(it.id);
      S.queue.push(it);
    });
  }, function (e) {
    if (e.status !== 503) toast(e.message);
  }).then(function () {
    S.loading = false;
    drawStack();
    if (S.refillAfter) {
      S.refillAfter = false;
      S.queue = [];
      S.fillGen++;
      fill(true);
      return;
    }
    if (S.autoAI) {
      S.queue.slice(0, 2).forEach(function (it) { if (!it.ai) askAI(it, true); });
    }
  });
}

export function topUp() {
  var p = fill(false);
  // A skipped top-up would otherwise leave the newly exposed cards without advice.
  if (S.autoAI && !S.loading) {
    S.queue.slice(0, 2).forEach(function (it) { if (!it.ai) askAI(it, true); });
  }
  return p;
}
