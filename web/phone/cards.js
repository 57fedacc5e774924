// The cards: a picture, text or an icon of the file, its name and details, and the suggestion;
// the top three are on screen, and the empty deck says what to do next.

import { $, el, clear } from "/shared/dom.js";
import { deckLabel } from "/shared/decks.js";
import { fmtCount, fmtDate, fmtSize, fmtTime } from "/shared/format.js";
import { api, apiURL } from "./net.js";
import { S, counts, deckList } from "./state.js";
import { figure } from "./ui.js";
import { chooseDeck, refreshStatus } from "./header.js";
import { onPointerDown } from "./gestures.js";
import { askAI } from "./decide.js";
import { openPicker } from "./picker.js";

var KINDS = {
  screenshot: ["Screenshot", "#6C4CF5"],
  photo: ["Image", "#F08A3E"],
  video: ["Video", "#E0457B"],
  audio: ["Audio", "#2F9BD8"],
  document: ["Document", "#3A6FF2"],
  archive: ["Archive", "#8E6A3D"],
  installer: ["Installer", "#5B5876"],
  code: ["Code", "#1C9C7E"],
  project: ["Code project", "#1C9C7E"],
  folder: ["Folder", "#C08A1E"]
};
var OTHER_KIND = ["File", "#7C7994"];

function daysSince(secs) {
  return Math.round((Date.now() / 1000 - (Number(secs) || 0)) / 86400);
}

function kindInfo(kind) {
  return Object.prototype.hasOwnProperty.call(KINDS, kind) ? KINDS[kind] : OTHER_KIND;
}

export var cardEls = new Map();

export function fileIcon(item) {
  var info = kindInfo(item.kind);
  var wrap = el("div", "file-icon");
  var tile = el("div", "tile");
  tile.style.background = info[1];
  if (item.kind === "folder" || item.kind === "project") {
    tile.classList.add("tile-folder");
    var svgNS = "http://www.w3.org/2000/svg";
    var svg = document.createElementNS(svgNS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("aria-hidden", "true");
    var p = document.createElementNS(svgNS, "path");
    p.setAttribute("d", "M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h8.5A1.5 1.5 0 0 1 21 9.5v8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z");
    svg.appendChild(p);
    tile.appendChild(svg);
  } else {
    var ext = String(item.ext || "").toUpperCase().slice(0, 5) || "?";
    tile.appendChild(el("span", "tile-ext", ext));
  }
  wrap.appendChild(tile);
  if (item.project) wrap.appendChild(projectFigures(item));
  return wrap;
}

function projectFigures(item) {
  var p = item.project || {};
  var box = el("div", "figs");
  var days = daysSince(p.last_change);
  var total = Number(item.size) || Number(p.bytes) || 0;
  if (item.kind === "folder") {
    box.appendChild(figure(fmtSize(total), "total size"));
    box.appendChild(figure(fmtCount(p.files) + (p.partial ? "+" : ""), "files inside"));
    box.appendChild(figure(days <= 0 ? "today" : days + " days ago", "last change inside"));
  } else {
    box.classList.add("figs4");
    box.appendChild(figure(fmtSize(total), "total size"));
    box.appendChild(figure(fmtCount(p.files) + (p.partial ? "+" : ""), "source files"));
    box.appendChild(figure(fmtSize(p.deps_bytes), "deps & builds"));
    box.appendChild(figure(days <= 0 ? "today" : days + "d ago", p.git ? "last change · git" : "last change"));
  }
  return box;
}

function buildMedia(item) {
  var media = el("div", "media");
  if (item.preview === "image") {
    media.classList.add("media-image");
    var spin = el("span", "spinner");
    media.appendChild(spin);
    var img = new Image();
    img.className = "thumb";
    img.alt = "";
    img.decoding = "async";
    img.draggable = false;
    img.addEventListener("load", function () {
      spin.remove();
      var bg = el("img", "thumb-bg");
      bg.alt = "";
      bg.draggable = false;
      bg.src = img.src;
      media.insertBefore(bg, img);
      img.classList.add("loaded");
    });
    img.addEventListener("error", function () {
      spin.remove();
      img.remove();
      media.classList.remove("media-image");
      media.appendChild(fileIcon(item));
    });
    img.src = apiURL("thumb/" + encodeURIComponent(item.id));
    media.appendChild(img);
  } else if (item.preview === "text") {
    media.classList.add("media-text");
    var pre = el("pre", "textprev");
    media.appendChild(pre);
    api("text/" + encodeURIComponent(item.id)).then(function (r) {
      pre.textContent = typeof r.text === "string" ? r.text : "";
    }, function () {
      pre.remove();
      media.classList.remove("media-text");
      media.appendChild(fileIcon(item));
    });
  } else {
    media.appendChild(fileIcon(item));
  }
  var tags = el("div", "tags");
  if (item["new"]) tags.appendChild(el("span", "tag tag-new", "New"));
  tags.appendChild(el("span", "tag", kindInfo(item.kind)[0]));
  if (item.cloud) tags.appendChild(el("span", "tag", "☁ iCloud/OneDrive"));
  if ((Number(item.dups) || 0) > 0) tags.appendChild(el("span", "tag tag-dup", "Duplicate ×" + (Number(item.dups) + 1)));
  media.appendChild(tags);
  return media;
}

function currentSuggestion(item) {
  return item.ai || item.suggest || null;
}

function buildSuggestion(item, isTop) {
  var s = currentSuggestion(item);
  if (!s) return null;
  var action = s.action;
  var box = el("div", "sugg sugg-" + (action === "bin" ? "bin" : action === "file" ? "file" : "keep"));
  var head = el("div", "sugg-head");
  head.appendChild(el("span", "sugg-label", s.source === "ai" ? "✨ AI suggests" : "Suggestion"));
  box.appendChild(head);
  var verb = action === "bin" ? "Bin it" : action === "file" ? "File to " + (s.dest || "") : "Keep it";
  var line = el("p", "sugg-text");
  line.appendChild(el("strong", null, verb + "."));
  if (s.reason) line.appendChild(document.createTextNode(" " + s.reason));
  box.appendChild(line);
  if (isTop && !item.ai) {
    var b = el("button", "ask-ai", "✨ Ask AI");
    b.type = "button";
    b.addEventListener("click", function (e) {
      e.stopPropagation();
      askAI(item, false, b);
    });
    if (S.aiBusy.has(item.id)) { b.disabled = true; b.textContent = "Thinking…"; }
    head.appendChild(b);
  }
  box.addEventListener("click", function () { openPicker(item); });
  return box;
}

function buildCard(item) {
  var card = el("article", "card");
  card.dataset.id = String(item.id);
  card.appendChild(buildMedia(item));
  var info = el("div", "info");
  info.appendChild(el("h2", "name", item.name || ""));
  var meta = [item.folder, fmtSize(item.size), fmtDate(item.mtime)].filter(function (x) { return x; });
  info.appendChild(el("p", "meta", meta.join(" · ")));
  var slot = el("div", "sugg-slot");
  info.appendChild(slot);
  card.appendChild(info);
  // The stamps only picture the gesture; the buttons say in words what it does.
  ["keep", "bin", "file"].forEach(function (a) {
    var stamp = el("div", "stamp stamp-" + a, a.toUpperCase());
    stamp.setAttribute("aria-hidden", "true");
    card.appendChild(stamp);
  });
  card.addEventListener("pointerdown", onPointerDown);
  return card;
}

export function drawStack() {
  var stack = $("stack");
  var visible = S.queue.slice(0, 3);
  var keep = new Set(visible.map(function (it) { return it.id; }));
  cardEls.forEach(function (node, id) {
    if (!keep.has(id)) { node.remove(); cardEls.delete(id); }
  });
  // Insert deepest first so the top card sits last in the DOM and above the others.
  for (var i = visible.length - 1; i >= 0; i--) {
    var it = visible[i];
    var node = cardEls.get(it.id);
    if (!node) { node = buildCard(it); cardEls.set(it.id, node); }
    node._item = it;
    node.dataset.pos = String(i);
    node.style.zIndex = String(10 - i);
    if (i === 0) { node.removeAttribute("aria-hidden"); } else { node.setAttribute("aria-hidden", "true"); }
    if (node.parentNode !== stack) stack.appendChild(node);
    if (!node.classList.contains("dragging")) node.style.transform = "";
    var slot = node.querySelector(".sugg-slot");
    clear(slot);
    var sg = buildSuggestion(it, i === 0);
    if (sg) slot.appendChild(sg);
  }
  var empty = !S.queue.length;
  var showLoader = empty && (S.loading || !S.status);
  $("loader").hidden = !showLoader;
  $("empty").hidden = !empty || showLoader;
  if (!empty) S.emptyAsked = false;
  drawActions();
  if (empty && !showLoader) drawEmpty();
}

// The buttons act on the top card, but Undo on the agent's last decision, which may well
// have been the last card of the deck.
export function drawActions() {
  var empty = !S.queue.length;
  ["actBin", "actFile", "actLater", "actKeep"].forEach(function (id) { $(id).disabled = empty; });
  $("actUndo").disabled = empty && !(S.status && S.status.can_undo);
}

function drawEmpty() {
  var st = S.status || {};
  var isNew = S.deck === "new";
  $("emptyTitle").textContent = isNew ? "You’re all caught up" : "This deck is tidy";
  var text;
  if (st.scanning) text = "Still scanning your folders… new cards will appear.";
  else if (isNew) text = "New files land here every day. See you tomorrow!";
  else text = "Nothing left here. Pick another deck:";
  $("emptyText").textContent = text;
  var box = $("emptyDecks");
  clear(box);
  drawLater();
  // The counts of the other decks changed with every card decided here: ask the agent for
  // them, once its answers to those decisions are in, before offering any deck.
  if (S.deciding > 0) return;
  if (!S.emptyAsked) {
    S.emptyAsked = true;
    refreshStatus().catch(function () {});
    return;
  }
  var c = counts();
  var shown = 0;
  deckList().forEach(function (d) {
    if (shown >= 4 || d === S.deck) return;
    var n = Number(c[d]) || 0;
    if (n <= 0) return;
    shown++;
    var b = el("button", "btn btn-ghost", deckLabel(d) + " · " + fmtCount(n));
    b.type = "button";
    b.addEventListener("click", function () { chooseDeck(d); });
    box.appendChild(b);
  });
}

// How many cards were put off with "later", and when the first of them is back.
function drawLater() {
  var sn = (S.status && S.status.snoozed) || {};
  var n = Number(sn.count) || 0;
  var p = $("emptyLater");
  p.hidden = n <= 0;
  if (n <= 0) return;
  var back = Number(sn.first_back) || 0;
  var text = fmtCount(n) + (n === 1 ? " card is" : " cards are") + " put off with Later";
  if (back > 0) {
    text += (n === 1 ? "; it comes back on " : "; the first comes back on ") +
      fmtDate(back) + " at " + fmtTime(back);
  }
  p.textContent = text + ".";
}

export function topItem() { return S.queue[0] || null; }
