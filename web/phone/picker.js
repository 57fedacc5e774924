// The folder picker: suggested, recent and usual folders for the kind of file, or one typed in.

import { el } from "/shared/dom.js";
import { S } from "./state.js";
import { openSheet, closeSheet, sectionTitle } from "./sheet.js";
import { decide } from "./decide.js";

function kindDefaults(kind, y, videos) {
  switch (kind) {
    case "screenshot": return ["Pictures/Screenshots/" + y, "Pictures/" + y];
    case "photo": return ["Pictures/" + y, "Pictures/Wallpapers"];
    case "video": return [videos + "/" + y];
    case "audio": return ["Music/Files"];
    case "document": return ["Documents/" + y, "Documents/Receipts", "Documents/Finance", "Documents/Travel", "Documents/Contracts", "Documents/Manuals"];
    case "archive": return ["Documents/Archives"];
    case "installer": return ["Documents/Installers"];
    case "code": return ["Projects/Snippets"];
    case "project": return ["Projects", "Projects/Archive"];
    case "folder": return ["Documents/Archive", "Documents/" + y];
    default: return ["Documents/" + y];
  }
}

export function openPicker(item) {
  if (!item) return;
  var body = openSheet("picker", "File it where?");
  body.appendChild(el("p", "sheet-sub", item.name || ""));
  var m = Number(item.mtime) || 0;
  var y = (m ? new Date(m * 1000) : new Date()).getFullYear();
  var videos = S.status && S.status.os === "Windows" ? "Videos" : "Movies";
  var opts = [];
  var seen = new Set();
  function add(dest, label) {
    if (!dest || seen.has(dest)) return;
    seen.add(dest);
    opts.push([dest, label]);
  }
  if (item.ai && item.ai.action === "file") add(item.ai.dest, "✨ AI suggestion");
  if (item.suggest && item.suggest.action === "file") add(item.suggest.dest, "Suggested");
  S.dests.forEach(function (d) { add(d, "Recent"); });
  kindDefaults(item.kind, y, videos).forEach(function (d) { add(d, ""); });
  add("Documents", "");
  var list = el("div", "dest-list");
  opts.forEach(function (o) {
    var b = el("button", "dest");
    b.type = "button";
    b.appendChild(el("span", "dest-icon", "📁"));
    b.appendChild(el("span", "dest-path", "~/" + o[0]));
    if (o[1]) b.appendChild(el("span", "dest-label", o[1]));
    b.addEventListener("click", function () {
      closeSheet();
      decide(item, "file", o[0]);
    });
    list.appendChild(b);
  });
  body.appendChild(list);
  body.appendChild(sectionTitle("Another folder in your home folder"));
  var form = el("form", "dest-form");
  var input = el("input", "field");
  input.type = "text";
  input.placeholder = "e.g. Documents/Taxes/2026";
  input.autocapitalize = "off";
  input.setAttribute("autocomplete", "off");
  input.setAttribute("autocorrect", "off");
  input.spellcheck = false;
  input.setAttribute("enterkeyhint", "done");
  var go = el("button", "btn btn-primary", "File here");
  go.type = "submit";
  form.appendChild(input);
  form.appendChild(go);
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    var v = input.value.trim();
    if (v.slice(0, 2) === "~/") v = v.slice(2);
    if (!v) return;
    closeSheet();
    decide(item, "file", v);
  });
  body.appendChild(form);
}
