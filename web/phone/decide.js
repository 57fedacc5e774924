// Keep, bin, file or later: the card leaves at once and the agent is told; a refusal puts it
// back. Undo, and asking the AI about a card.

import { fmtSize } from "/shared/format.js";
import { api } from "./net.js";
import { S, store } from "./state.js";
import { toast, vibrate } from "./ui.js";
import { drawHeader, drawChips, refreshStatus } from "./header.js";
import { topUp } from "./queue.js";
import { cardEls, drawActions, drawStack, topItem } from "./cards.js";
import { flyOut, springBack } from "./gestures.js";
import { openPicker } from "./picker.js";

function fileDestOf(item) {
  if (item.ai && item.ai.action === "file" && item.ai.dest) return item.ai.dest;
  if (item.suggest && item.suggest.action === "file" && item.suggest.dest) return item.suggest.dest;
  return "";
}

function rememberDest(dest) {
  S.dests = [dest].concat(S.dests.filter(function (d) { return d !== dest; })).slice(0, 6);
  store.set("dests", S.dests);
}

export function decide(item, action, dest) {
  if (!item) return;
  if (action === "file" && !dest) {
    dest = fileDestOf(item);
    if (!dest) {
      springBack(cardEls.get(item.id), false);
      openPicker(item);
      return;
    }
  }
  vibrate(12);
  flyOut(item, action);
  S.queue = S.queue.filter(function (it) { return it.id !== item.id; });
  S.done.add(item.id);
  S.deciding++;
  setTimeout(drawStack, 180);
  api("decide", { id: item.id, action: action, dest: action === "file" ? dest : "" }).then(function () {
    if (action === "file") {
      rememberDest(dest);
      toast("Filed to " + dest);
    } else if (action === "bin") {
      toast("Moved to the Bin · " + fmtSize(item.size));
    }
    var st = S.status;
    if (st) {
      var tt = st.totals || (st.totals = {});
      if (action !== "later") {
        tt.pending = Math.max(0, (Number(tt.pending) || 0) - 1);
        tt.today = (Number(tt.today) || 0) + 1;
        st.can_undo = true;
      } else {
        var sn = st.snoozed || (st.snoozed = { count: 0, first_back: 0 });
        sn.count = (Number(sn.count) || 0) + 1;
      }
      if (action === "bin") st.bin_count = (Number(st.bin_count) || 0) + 1;
      var c = st.counts || (st.counts = {});
      [S.deck, "all"].filter(function (d, i, a) { return d && a.indexOf(d) === i; }).forEach(function (d) {
        if (Object.prototype.hasOwnProperty.call(c, d)) c[d] = Math.max(0, (Number(c[d]) || 0) - 1);
      });
      drawHeader();
      drawChips();
      drawActions();
    }
  }, function (e) {
    if (e.status === 409 || e.status === 410 || e.status === 404) {
      toast(e.message);
    } else {
      S.done.delete(item.id);
      S.queue = S.queue.filter(function (it) { return it.id !== item.id; });
      S.queue.unshift(item);
      drawStack();
      toast(e.message);
    }
  }).then(function () {
    S.deciding--;
    topUp();
  });
}

export function act(action) {
  var it = topItem();
  if (!it || S.sheet || S.viewerOpen) return;
  decide(it, action);
}

export function undo() {
  api("undo", {}).then(function (r) {
    if (r.item && r.item.id !== undefined) {
      S.done.delete(r.item.id);
      S.queue = S.queue.filter(function (it) { return it.id !== r.item.id; });
      S.queue.unshift(r.item);
      drawStack();
    }
    toast("Undone");
    vibrate(8);
    refreshStatus().catch(function () {});
  }, function (e) {
    toast(e.message);
    // Nothing left to take back, or no longer: the status says what is.
    refreshStatus().catch(function () {});
  });
}

export function askAI(item, silent, button) {
  if (S.aiBusy.has(item.id)) return;
  S.aiBusy.add(item.id);
  if (!silent && button) { button.disabled = true; button.textContent = "Thinking…"; }
  api("ai/" + encodeURIComponent(item.id), {}).then(function (r) {
    S.aiBusy.delete(item.id);
    if (r.ai && typeof r.ai === "object") {
      item.ai = r.ai;
      var idx = -1;
      S.queue.forEach(function (q, i) { if (q.id === item.id) { q.ai = r.ai; idx = i; } });
      if (idx === 0) drawStack();
    }
  }, function (e) {
    S.aiBusy.delete(item.id);
    if (!silent) {
      toast(e.message);
      if (button) { button.disabled = false; button.textContent = "✨ Ask AI"; }
      if ((!button || !button.isConnected) && S.queue[0] && S.queue[0].id === item.id) drawStack();
    }
    if (e.status === 412 || e.status === 429) {
      S.autoAI = false;
      store.set("autoAI", false);
    }
  });
}
