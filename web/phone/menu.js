// The menu sheet: today's figures, the order of the cards, AI, the daily reminder, the
// gestures, a rescan and where the app is connected.

import { el } from "/shared/dom.js";
import { fmtCount, fmtSize } from "/shared/format.js";
import { api } from "./net.js";
import { S, store, totals } from "./state.js";
import { toast, figure } from "./ui.js";
import { openSheet, closeSheet, sectionTitle, switchRow } from "./sheet.js";
import { refreshStatus } from "./header.js";
import { restartQueue, topUp } from "./queue.js";
import { askAI } from "./decide.js";
import { pushControl } from "./push.js";

var SORTS = [
  ["smart", "Smart (new & messy first)"],
  ["newest", "Newest first"],
  ["oldest", "Oldest first"],
  ["largest", "Largest first"]
];

export function openMenu() {
  var body = openSheet("menu", "Quillmoss");
  var tt = totals();
  var figs = el("div", "menu-figs");
  figs.appendChild(figure(fmtCount(tt.today), "sorted today"));
  figs.appendChild(figure("🔥 " + fmtCount(tt.streak), "day streak"));
  figs.appendChild(figure(fmtSize(tt.binned_bytes), "binned"));
  body.appendChild(figs);

  body.appendChild(sectionTitle("Order"));
  var sorts = el("div", "choice-list");
  SORTS.forEach(function (s) {
    var b = el("button", "choice", s[1]);
    b.type = "button";
    if (s[0] === S.sort) { b.classList.add("current"); b.setAttribute("aria-pressed", "true"); }
    b.addEventListener("click", function () {
      S.sort = s[0];
      store.set("sort", s[0]);
      closeSheet();
      restartQueue();
    });
    sorts.appendChild(b);
  });
  body.appendChild(sorts);

  body.appendChild(sectionTitle("AI"));
  var usable = !!(S.status && S.status.linked) || S.hello.mode === "cloud";
  var ai = switchRow("Ask AI automatically",
    usable ? "Uses your daily AI allowance" : "Connect an account on your computer first",
    usable && S.autoAI, !usable, function (input) {
      S.autoAI = input.checked;
      store.set("autoAI", S.autoAI);
      if (S.autoAI) {
        topUp();
        S.queue.slice(0, 2).forEach(function (it) { if (!it.ai) askAI(it, true); });
      }
    });
  body.appendChild(ai.row);

  if (S.hello.mode === "cloud") {
    body.appendChild(sectionTitle("Daily reminder"));
    body.appendChild(pushControl());
  }

  body.appendChild(sectionTitle("Gestures"));
  var g = el("ul", "gestures");
  [["→", "Swipe right to keep"], ["←", "Swipe left to bin"], ["↑", "Swipe up to file it"],
    ["●", "Tap to view"], ["📁", "Tap the suggestion to pick a folder"]].forEach(function (x) {
    var li = el("li");
    li.appendChild(el("span", "g-icon", x[0]));
    li.appendChild(el("span", null, x[1]));
    g.appendChild(li);
  });
  body.appendChild(g);

  var rescan = el("button", "btn btn-ghost btn-wide", "Rescan now");
  rescan.type = "button";
  rescan.addEventListener("click", function () {
    api("rescan", {}).catch(function () {});
    toast("Rescanning…");
    closeSheet();
    setTimeout(function () { refreshStatus().catch(function () {}); }, 1500);
  });
  body.appendChild(rescan);

  var version = (S.hello && S.hello.version) || (S.status && S.status.version) || "";
  body.appendChild(el("p", "menu-foot", "Quillmoss " + version + " · " +
    (S.hello.mode === "cloud" ? "connected through quillmoss relay" : "connected on your network")));
}
