"use strict";

(function () {
  // Relative base so the same files work on the agent's port and behind the relay, under any path.
  var API = "api/";

  var DECK_LABELS = {
    "new": "New",
    "all": "Everything",
    "screenshots": "Screenshots",
    "photos": "Photos",
    "documents": "Documents",
    "downloads": "Downloads",
    "desktop": "Desktop",
    "installers": "Installers & zips",
    "media": "Videos & audio",
    "code": "Code",
    "large": "Large files",
    "duplicates": "Duplicates",
    "folders": "Folders"
  };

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

  var SORTS = [
    ["smart", "Smart (new & messy first)"],
    ["newest", "Newest first"],
    ["oldest", "Oldest first"],
    ["largest", "Largest first"]
  ];

  var MSG_UNREACHABLE = "Can’t reach Quillmoss. Check your connection.";

  var reduceMotionQuery = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  function reducedMotion() { return !!(reduceMotionQuery && reduceMotionQuery.matches); }
  function flyMs() { return reducedMotion() ? 10 : 320; }
  function springMs() { return reducedMotion() ? 10 : 250; }

  // ---------- storage (private browsing may throw; defaults win then) ----------
  var store = {
    get: function (key, def) {
      try {
        var raw = window.localStorage.getItem("qm." + key);
        if (raw === null) return def;
        return JSON.parse(raw);
      } catch (e) { return def; }
    },
    set: function (key, value) {
      try { window.localStorage.setItem("qm." + key, JSON.stringify(value)); } catch (e) { /* ignored */ }
    }
  };

  function validDeck(d) { return typeof d === "string" && Object.prototype.hasOwnProperty.call(DECK_LABELS, d); }

  var S = {
    queue: [],
    loading: false,
    fillGen: 0,
    refillAfter: false,
    status: null,
    hello: { mode: "lan" },
    done: new Set(),
    dests: [],
    deck: null,
    sort: "smart",
    autoAI: false,
    aiBusy: new Set(),
    sheet: null,
    viewerOpen: false,
    started: false
  };

  (function loadPrefs() {
    var d = store.get("deck", null);
    S.deck = typeof d === "string" && d ? d : null;
    var s = store.get("sort", "smart");
    S.sort = typeof s === "string" && s ? s : "smart";
    S.autoAI = store.get("autoAI", false) === true;
    var ds = store.get("dests", []);
    S.dests = Array.isArray(ds) ? ds.filter(function (x) { return typeof x === "string" && x; }).slice(0, 6) : [];
  })();

  // ---------- small helpers ----------
  function $(id) { return document.getElementById(id); }

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  var numFmt;
  try { numFmt = new Intl.NumberFormat(); } catch (e) { numFmt = null; }
  function fmtCount(n) {
    n = Number(n) || 0;
    return numFmt ? numFmt.format(n) : String(n);
  }

  function fmtSize(bytes) {
    var b = Number(bytes) || 0;
    if (b <= 0) return "0 KB";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var i = 0;
    while (b >= 1024 && i < units.length - 1) { b /= 1024; i++; }
    if (i >= 3) return b.toFixed(1) + " " + units[i];
    return Math.max(1, Math.round(b)) + " " + units[i];
  }

  function fmtDate(secs) {
    var n = Number(secs) || 0;
    if (!n) return "";
    var d = new Date(n * 1000);
    try { return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" }); }
    catch (e) { return d.toDateString(); }
  }

  function daysSince(secs) {
    return Math.round((Date.now() / 1000 - (Number(secs) || 0)) / 86400);
  }

  function kindInfo(kind) {
    return Object.prototype.hasOwnProperty.call(KINDS, kind) ? KINDS[kind] : OTHER_KIND;
  }

  function deckLabel(d) { return validDeck(d) ? DECK_LABELS[d] : String(d); }

  function vibrate(ms) {
    try { if (navigator.vibrate) navigator.vibrate(ms); } catch (e) { /* not supported */ }
  }

  function apiError(message, status) {
    var e = new Error(message);
    e.status = status;
    return e;
  }

  // ---------- network ----------
  function api(path, body) {
    var opts = {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Quillmoss": "1" },
      credentials: "same-origin",
      cache: "no-store"
    };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(API + path, opts).then(function (res) {
      return res.text().then(function (txt) {
        var data;
        try { data = JSON.parse(txt); } catch (e) { data = {}; }
        if (!data || typeof data !== "object") data = {};
        if (res.status === 503 && data.offline) {
          showOffline();
          throw apiError(data.error || "Computer offline", 503);
        }
        if (res.status === 401) {
          window.location.reload();
          throw apiError(data.error || "Not paired", 401);
        }
        if (res.status < 200 || res.status > 299) {
          throw apiError(data.error || ("Error " + res.status), res.status);
        }
        hideOffline();
        return data;
      }, function () {
        throw apiError(MSG_UNREACHABLE, 0);
      });
    }, function () {
      throw apiError(MSG_UNREACHABLE, 0);
    });
  }

  // ---------- toast ----------
  var toastTimer = 0;
  function toast(msg) {
    if (!msg) return;
    var t = $("toast");
    t.textContent = String(msg);
    t.classList.add("show");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.classList.remove("show"); }, 2200);
  }

  // ---------- status, header, chips ----------
  function counts() { return (S.status && S.status.counts) || {}; }
  function totals() { return (S.status && S.status.totals) || {}; }

  function refreshStatus() {
    return api("status").then(function (st) {
      S.status = st;
      var c = counts();
      if (!S.deck || !Object.prototype.hasOwnProperty.call(c, S.deck)) {
        S.deck = (Number(c["new"]) || 0) > 0 ? "new" : "all";
      }
      drawHeader();
      drawChips();
      if (!S.queue.length) drawStack();
      return st;
    });
  }

  function drawHeader() {
    var st = S.status || {};
    var tt = totals();
    $("title").textContent = (S.hello && S.hello.device) || st.device || "Quillmoss";
    var parts = [];
    if (st.scanning) parts.push("Scanning… " + fmtCount(st.scan_files));
    parts.push(fmtCount(tt.pending) + " to sort");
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

  function deckList() {
    var st = S.status;
    if (st && Array.isArray(st.decks)) return st.decks;
    return Object.keys(DECK_LABELS);
  }

  function drawChips() {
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

  function chooseDeck(d) {
    S.deck = d;
    store.set("deck", d);
    drawChips();
    restartQueue();
  }

  // ---------- queue ----------
  function restartQueue() {
    S.queue = [];
    S.fillGen++;
    drawStack();
    fill(true);
  }

  function fill(scratch) {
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

  function topUp() {
    var p = fill(false);
    // A skipped top-up would otherwise leave the newly exposed cards without advice.
    if (S.autoAI && !S.loading) {
      S.queue.slice(0, 2).forEach(function (it) { if (!it.ai) askAI(it, true); });
    }
    return p;
  }

  // ---------- cards ----------
  var cardEls = new Map();

  function fileIcon(item) {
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

  function figure(value, label) {
    var f = el("div", "fig");
    f.appendChild(el("div", "fig-value", value));
    f.appendChild(el("div", "fig-label", label));
    return f;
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
      img.src = API + "thumb/" + encodeURIComponent(item.id);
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
    card.appendChild(el("div", "stamp stamp-keep", "KEEP"));
    card.appendChild(el("div", "stamp stamp-bin", "BIN"));
    card.appendChild(el("div", "stamp stamp-file", "FILE"));
    card.addEventListener("pointerdown", onPointerDown);
    return card;
  }

  function drawStack() {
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
    ["actBin", "actUndo", "actFile", "actLater", "actKeep"].forEach(function (id) { $(id).disabled = empty; });
    if (empty && !showLoader) drawEmpty();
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

  function topItem() { return S.queue[0] || null; }
  function topCard() {
    var it = topItem();
    return it ? cardEls.get(it.id) || null : null;
  }

  // ---------- gestures ----------
  var drag = null;

  function setStamps(card, dir, amount) {
    var o = Math.min(1, Math.max(0, amount));
    card.querySelector(".stamp-keep").style.opacity = dir === "keep" ? String(o) : "0";
    card.querySelector(".stamp-bin").style.opacity = dir === "bin" ? String(o) : "0";
    card.querySelector(".stamp-file").style.opacity = dir === "file" ? String(o) : "0";
  }

  function directionOf(dx, dy) {
    if (-dy > Math.abs(dx) && -dy > 40) return "file";
    return dx > 0 ? "keep" : "bin";
  }

  function onPointerDown(e) {
    var card = e.currentTarget;
    if (drag || card.dataset.pos !== "0" || card.classList.contains("flying")) return;
    if (e.pointerType === "mouse" && e.button !== 0) return;
    if (e.target.closest && e.target.closest("button, .sugg")) return;
    drag = {
      card: card, item: card._item, id: e.pointerId,
      x0: e.clientX, y0: e.clientY, t0: performance.now(),
      dx: 0, dy: 0, raf: 0
    };
    try { card.setPointerCapture(e.pointerId); } catch (err) { /* older browsers */ }
    card.classList.add("dragging");
    card.addEventListener("pointermove", onPointerMove);
    card.addEventListener("pointerup", onPointerUp);
    card.addEventListener("pointercancel", onPointerUp);
    card.addEventListener("lostpointercapture", onPointerUp);
  }

  function paintDrag() {
    if (!drag) return;
    drag.raf = 0;
    var dx = drag.dx, dy = drag.dy;
    drag.card.style.transform = "translate3d(" + dx + "px," + dy + "px,0) rotate(" + (dx / 18) + "deg)";
    setStamps(drag.card, directionOf(dx, dy), Math.max(Math.abs(dx), -dy) / 110);
  }

  function onPointerMove(e) {
    if (!drag || e.pointerId !== drag.id) return;
    drag.dx = e.clientX - drag.x0;
    drag.dy = e.clientY - drag.y0;
    if (!drag.raf) drag.raf = requestAnimationFrame(paintDrag);
  }

  function endDragListeners(card) {
    card.removeEventListener("pointermove", onPointerMove);
    card.removeEventListener("pointerup", onPointerUp);
    card.removeEventListener("pointercancel", onPointerUp);
    card.removeEventListener("lostpointercapture", onPointerUp);
  }

  function onPointerUp(e) {
    if (!drag || e.pointerId !== drag.id) return;
    var d = drag;
    drag = null;
    if (d.raf) cancelAnimationFrame(d.raf);
    endDragListeners(d.card);
    if (e.type !== "lostpointercapture") {
      d.dx = e.clientX - d.x0;
      d.dy = e.clientY - d.y0;
    }
    var dx = d.dx, dy = d.dy;
    var dt = performance.now() - d.t0;
    var vx = dx / Math.max(dt, 1);
    var dir = directionOf(dx, dy);
    if (Math.abs(dx) < 6 && Math.abs(dy) < 6 && dt < 350 && e.type === "pointerup") {
      springBack(d.card, true);
      openViewer(d.item);
    } else if (dir === "file" && -dy > 110) {
      decide(d.item, "file");
    } else if (dir !== "file" && (Math.abs(dx) > 110 || Math.abs(vx) > 0.6)) {
      decide(d.item, dx > 0 ? "keep" : "bin");
    } else {
      springBack(d.card, false);
    }
  }

  function springBack(card, instant) {
    if (!card) return;
    card.classList.remove("dragging");
    card.style.transition = instant ? "none" : "transform " + springMs() + "ms cubic-bezier(.2,.9,.3,1.25)";
    card.style.transform = "";
    setStamps(card, "", 0);
    setTimeout(function () { card.style.transition = ""; }, instant ? 0 : springMs() + 30);
  }

  function flyOut(item, action) {
    var card = cardEls.get(item.id);
    if (!card) return;
    cardEls.delete(item.id);
    card.classList.remove("dragging");
    card.classList.add("flying");
    card.style.zIndex = "20";
    card.removeEventListener("pointerdown", onPointerDown);
    var w = window.innerWidth, h = window.innerHeight;
    var target;
    if (action === "keep") target = "translate3d(" + (1.3 * w) + "px,40px,0) rotate(24deg)";
    else if (action === "bin") target = "translate3d(" + (-1.3 * w) + "px,40px,0) rotate(-24deg)";
    else if (action === "later") target = "translate3d(0," + h + "px,0)";
    else target = "translate3d(0," + (-h) + "px,0) scale(.8)";
    var ms = flyMs();
    card.style.transition = "transform " + ms + "ms ease-in, opacity " + ms + "ms ease-in";
    // Force the starting transform to be committed so the transition runs from where the finger left it.
    void card.offsetWidth;
    card.style.transform = target;
    card.style.opacity = "0";
    setTimeout(function () { card.remove(); }, ms + 40);
  }

  // ---------- deciding ----------
  function fileDestOf(item) {
    if (item.ai && item.ai.action === "file" && item.ai.dest) return item.ai.dest;
    if (item.suggest && item.suggest.action === "file" && item.suggest.dest) return item.suggest.dest;
    return "";
  }

  function rememberDest(dest) {
    S.dests = [dest].concat(S.dests.filter(function (d) { return d !== dest; })).slice(0, 6);
    store.set("dests", S.dests);
  }

  function decide(item, action, dest) {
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
        }
        if (action === "bin") st.bin_count = (Number(st.bin_count) || 0) + 1;
        var c = st.counts || (st.counts = {});
        [S.deck, "all"].filter(function (d, i, a) { return d && a.indexOf(d) === i; }).forEach(function (d) {
          if (Object.prototype.hasOwnProperty.call(c, d)) c[d] = Math.max(0, (Number(c[d]) || 0) - 1);
        });
        drawHeader();
        drawChips();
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
    }).then(function () { topUp(); });
  }

  function act(action) {
    var it = topItem();
    if (!it || S.sheet || S.viewerOpen) return;
    decide(it, action);
  }

  function undo() {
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
    }, function (e) { toast(e.message); });
  }

  // ---------- AI advice ----------
  function askAI(item, silent, button) {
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

  // ---------- sheets ----------
  function openSheet(name, title) {
    S.sheet = name;
    $("sheetTitle").textContent = title;
    var body = $("sheetBody");
    clear(body);
    var sheet = $("sheet");
    sheet.scrollTop = 0;
    $("scrim").classList.add("open");
    sheet.classList.add("open");
    return body;
  }

  function closeSheet() {
    if (!S.sheet) return;
    S.sheet = null;
    $("scrim").classList.remove("open");
    $("sheet").classList.remove("open");
    var active = document.activeElement;
    if (active && active.blur && $("sheet").contains(active)) active.blur();
  }

  function sectionTitle(text) { return el("h3", "sheet-section", text); }

  // Folder picker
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

  function openPicker(item) {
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

  // Bin sheet
  function openBin() {
    var body = openSheet("bin", "Quillmoss Bin");
    var msg = el("p", "sheet-sub", "Loading…");
    body.appendChild(msg);
    api("bin").then(function (r) {
      if (S.sheet !== "bin") return;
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
          api("bin/restore", { id: entry.id }).then(function () {
            row.remove();
            toast("Restored to " + (entry.folder || ""));
            restartQueue();
            refreshStatus().catch(function () {});
          }, function (e) {
            rb.disabled = false;
            toast(e.message);
          });
        });
        row.appendChild(rb);
        list.appendChild(row);
      });
      body.appendChild(list);
    }, function (e) {
      if (S.sheet !== "bin") return;
      msg.textContent = e.message;
      msg.classList.add("error");
    });
  }

  // Menu sheet
  function switchRow(labelText, note, checked, disabled, onChange) {
    var row = el("label", "switch-row");
    var text = el("div", "switch-text");
    text.appendChild(el("div", "switch-label", labelText));
    var noteEl = el("div", "switch-note", note);
    text.appendChild(noteEl);
    row.appendChild(text);
    var input = el("input", "switch");
    input.type = "checkbox";
    input.setAttribute("role", "switch");
    input.checked = !!checked;
    input.disabled = !!disabled;
    if (disabled) row.classList.add("disabled");
    input.addEventListener("change", function () { onChange(input); });
    row.appendChild(input);
    return { row: row, input: input, note: noteEl };
  }

  function openMenu() {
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

  // ---------- push reminder (relay only) ----------
  function isIOS() {
    var ua = navigator.userAgent || "";
    return /iPhone|iPad|iPod/.test(ua) || (navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1);
  }

  function standalone() {
    return window.navigator.standalone === true ||
      (window.matchMedia && window.matchMedia("(display-mode: standalone)").matches);
  }

  function keyBytes(b64url) {
    var s = String(b64url || "").replace(/-/g, "+").replace(/_/g, "/");
    while (s.length % 4) s += "=";
    var raw = window.atob(s);
    var out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  function swRegistration() {
    var scope = new URL("./", window.location.href).href;
    return navigator.serviceWorker.getRegistration(scope);
  }

  function pushControl() {
    var supported = "serviceWorker" in navigator && "PushManager" in window && "Notification" in window;
    if (!supported) {
      var note = isIOS() && !standalone()
        ? "Add Quillmoss to your Home Screen (Share → Add to Home Screen), open it from there, then turn this on."
        : "This browser can’t show notifications.";
      return el("p", "switch-note", note);
    }
    var busy = false;
    var sw = switchRow("Notify me when new files arrive", "Once a day, at the time set on your computer", false, false, function (input) {
      if (busy) return;
      busy = true;
      var on = input.checked;
      input.disabled = true;
      (on ? pushOn() : pushOff()).then(function () {
        toast(on ? "Daily reminder on" : "Daily reminder off");
      }, function (e) {
        input.checked = !on;
        toast((e && e.message) || "Couldn’t change notifications");
      }).then(function () { busy = false; input.disabled = false; });
    });
    swRegistration().then(function (reg) {
      return reg && reg.pushManager ? reg.pushManager.getSubscription() : null;
    }).then(function (sub) { if (!busy) sw.input.checked = !!sub; }, function () {});
    return sw.row;
  }

  function pushOn() {
    return Promise.resolve(Notification.requestPermission()).then(function (perm) {
      if (perm !== "granted") throw new Error("Notifications are blocked for this site.");
      return navigator.serviceWorker.register("sw.js", { scope: "./" });
    }).then(function () {
      return navigator.serviceWorker.ready;
    }).then(function (reg) {
      return reg.pushManager.subscribe({
        userVisibleOnly: true,
        applicationServerKey: keyBytes(S.hello.push_key)
      });
    }).then(function (sub) {
      return api("push/subscribe", sub.toJSON());
    });
  }

  function pushOff() {
    return swRegistration().then(function (reg) {
      return reg && reg.pushManager ? reg.pushManager.getSubscription() : null;
    }).then(function (sub) {
      if (!sub) return null;
      return api("push/unsubscribe", { endpoint: sub.endpoint }).catch(function () {}).then(function () {
        return sub.unsubscribe();
      });
    });
  }

  // ---------- viewer ----------
  var zoom = null;

  function openViewer(item) {
    if (!item) return;
    if (item.preview !== "image" && item.preview !== "text") { openPicker(item); return; }
    var v = $("viewer");
    var body = $("viewerBody");
    clear(body);
    S.viewerOpen = true;
    v.hidden = false;
    if (item.preview === "image") {
      v.classList.add("viewer-image");
      v.classList.remove("viewer-text");
      var spin = el("span", "spinner spinner-light");
      body.appendChild(spin);
      var img = new Image();
      img.className = "full";
      img.alt = item.name || "";
      img.draggable = false;
      img.addEventListener("load", function () { spin.remove(); });
      img.addEventListener("error", function () { spin.remove(); });
      img.src = API + "full/" + encodeURIComponent(item.id);
      body.appendChild(img);
      setupZoom(img);
    } else {
      v.classList.add("viewer-text");
      v.classList.remove("viewer-image");
      var head = el("div", "viewer-name", item.name || "");
      var pre = el("pre", "full-text", "Loading…");
      body.appendChild(head);
      body.appendChild(pre);
      api("text/" + encodeURIComponent(item.id)).then(function (r) {
        if (pre.isConnected) pre.textContent = typeof r.text === "string" ? r.text : "";
      }, function (e) {
        if (pre.isConnected) pre.textContent = e.message;
      });
    }
    $("viewerClose").focus({ preventScroll: true });
  }

  function closeViewer() {
    if (!S.viewerOpen) return;
    S.viewerOpen = false;
    var body = $("viewerBody");
    // Dropping the image frees memory held by a large decoded photo.
    var img = body.querySelector("img");
    if (img) img.removeAttribute("src");
    clear(body);
    zoom = null;
    $("viewer").hidden = true;
  }

  // Pinch and pan done by hand because the page itself disables zoom.
  function setupZoom(img) {
    var pts = new Map();
    zoom = { scale: 1, x: 0, y: 0, start: null };
    function apply() {
      img.style.transform = "translate3d(" + zoom.x + "px," + zoom.y + "px,0) scale(" + zoom.scale + ")";
    }
    function snapshot() {
      var arr = Array.from(pts.values());
      if (arr.length >= 2) {
        var a = arr[0], b = arr[1];
        zoom.start = {
          dist: Math.hypot(a.x - b.x, a.y - b.y) || 1,
          cx: (a.x + b.x) / 2, cy: (a.y + b.y) / 2,
          scale: zoom.scale, x: zoom.x, y: zoom.y
        };
      } else if (arr.length === 1) {
        zoom.start = { px: arr[0].x, py: arr[0].y, x: zoom.x, y: zoom.y, scale: zoom.scale };
      } else {
        zoom.start = null;
      }
    }
    img.addEventListener("pointerdown", function (e) {
      try { img.setPointerCapture(e.pointerId); } catch (err) { /* ignore */ }
      pts.set(e.pointerId, { x: e.clientX, y: e.clientY });
      snapshot();
    });
    img.addEventListener("pointermove", function (e) {
      if (!zoom || !pts.has(e.pointerId)) return;
      pts.set(e.pointerId, { x: e.clientX, y: e.clientY });
      var st = zoom.start;
      if (!st) return;
      var arr = Array.from(pts.values());
      if (arr.length >= 2 && st.dist) {
        var a = arr[0], b = arr[1];
        var dist = Math.hypot(a.x - b.x, a.y - b.y);
        var cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
        zoom.scale = Math.min(6, Math.max(1, st.scale * dist / st.dist));
        zoom.x = st.x + (cx - st.cx);
        zoom.y = st.y + (cy - st.cy);
      } else if (arr.length === 1 && st.px !== undefined && zoom.scale > 1) {
        zoom.x = st.x + (arr[0].x - st.px);
        zoom.y = st.y + (arr[0].y - st.py);
      }
      apply();
    });
    function up(e) {
      if (!zoom) return;
      pts.delete(e.pointerId);
      if (zoom.scale <= 1.02) { zoom.scale = 1; zoom.x = 0; zoom.y = 0; apply(); }
      snapshot();
    }
    img.addEventListener("pointerup", up);
    img.addEventListener("pointercancel", up);
    img.addEventListener("dblclick", function () {
      zoom.scale = zoom.scale > 1 ? 1 : 2.5;
      zoom.x = 0; zoom.y = 0;
      apply();
    });
  }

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
    if (d !== null && validDeck(d)) {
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
    // iOS Safari ignores user-scalable=no; stop pinch gestures on the page itself.
    document.addEventListener("gesturestart", function (e) {
      if (!S.viewerOpen) e.preventDefault();
    });
  }

  readDeckFromAddress();
  wire();
  drawHeader();
  drawStack();
  start();
})();
