// The full-screen view of a picture or a text file, with pinch to zoom.

import { $, el, clear } from "/shared/dom.js";
import { api, apiURL } from "./net.js";
import { S } from "./state.js";
import { openPicker } from "./picker.js";
import { fileIcon } from "./cards.js";

var zoom = null;

export function openViewer(item) {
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
    // Without a full-size picture the card's own small one will do; without that either,
    // the file's tile, never a broken picture.
    img.addEventListener("error", function () {
      if (!img.isConnected) return;
      if (img.dataset.tried !== "thumb") {
        img.dataset.tried = "thumb";
        img.src = apiURL("thumb/" + encodeURIComponent(item.id));
        return;
      }
      spin.remove();
      img.remove();
      body.appendChild(fileIcon(item));
    });
    img.src = apiURL("full/" + encodeURIComponent(item.id));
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

export function closeViewer() {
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

// Pinch and pan of the picture alone, by hand: the picture takes every touch on it.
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
