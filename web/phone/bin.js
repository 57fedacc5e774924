// The Bin sheet: what was binned, restoring one file, and emptying it all to the Trash.

import { el, clear } from "/shared/dom.js";
import { fmtCount, fmtSize } from "/shared/format.js";
import { api } from "./net.js";
import { S } from "./state.js";
import { toast } from "./ui.js";
import { openSheet, closeSheet } from "./sheet.js";
import { refreshStatus } from "./header.js";
import { restartQueue } from "./queue.js";

export function openBin() {
  var body = openSheet("bin", "Quillmoss Bin");
  body.appendChild(el("p", "sheet-sub", "Loading…"));
  drawBin(body);
}

// Fills the sheet from the agent's bin listing: at first and after every restore, so that
// the figures and the question before emptying always match what is in the bin.
function drawBin(body) {
  api("bin").then(function (r) {
    if (S.sheet !== "bin") return;
    clear(body);
    var msg = el("p", "sheet-sub");
    body.appendChild(msg);
    var items = Array.isArray(r.items) ? r.items : [];
    if (!items.length) {
      msg.textContent = "The Bin is empty. Files you swipe left land here first.";
      return;
    }
    var size = fmtSize(r.bytes);
    msg.textContent = fmtCount(items.length) + " files · " + size +
      ". Nothing is deleted until you empty the Bin — and even then it goes to your computer’s Trash.";
    var empty = el("button", "btn btn-danger btn-wide", "Empty Bin to Trash (" + size + ")");
    empty.type = "button";
    empty.addEventListener("click", function () {
      if (!window.confirm("Move " + fmtCount(items.length) + " files to your computer’s Trash?")) return;
      empty.disabled = true;
      api("bin/empty", {}).then(function (res) {
        toast("Moved " + fmtCount(res.count) + " files to Trash · " + fmtSize(res.bytes) + " freed");
        closeSheet();
        refreshStatus().catch(function () {});
      }, function (e) {
        // Some files may have gone and some not: show what is left, as the agent lists it.
        toast(e.message);
        refreshStatus().catch(function () {});
        if (S.sheet === "bin") openBin();
      });
    });
    body.appendChild(empty);
    var list = el("ul", "bin-list");
    items.slice(0, 200).forEach(function (entry) {
      var row = el("li", "bin-row");
      var txt = el("div", "bin-text");
      txt.appendChild(el("div", "bin-name", entry.name || ""));
      txt.appendChild(el("div", "bin-meta", [entry.folder, fmtSize(entry.size)].filter(Boolean).join(" · ")));
      row.appendChild(txt);
      var rb = el("button", "btn btn-small", "Restore");
      rb.type = "button";
      rb.addEventListener("click", function () {
        rb.disabled = true;
        empty.disabled = true;
        api("bin/restore", { id: entry.id }).then(function () {
          row.remove();
          toast("Restored to " + (entry.folder || ""));
          restartQueue();
          refreshStatus().catch(function () {});
          drawBin(body);
        }, function (e) {
          rb.disabled = false;
          empty.disabled = false;
          toast(e.message);
        });
      });
      row.appendChild(rb);
      list.appendChild(row);
    });
    body.appendChild(list);
  }, function (e) {
    if (S.sheet !== "bin") return;
    clear(body);
    body.appendChild(el("p", "sheet-sub error", e.message));
  });
}
