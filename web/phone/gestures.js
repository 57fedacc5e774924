// Dragging the top card: right keeps, left bins, up files, a tap opens it; and the flight of
// a decided card off the screen.

import { flyMs, springMs } from "./ui.js";
import { cardEls } from "./cards.js";
import { decide } from "./decide.js";
import { openViewer } from "./viewer.js";

var drag = null;

// Shows the stamp of `action` alone, or none for "".
function setStamps(card, action) {
  card.querySelector(".stamp-keep").style.opacity = action === "keep" ? "1" : "0";
  card.querySelector(".stamp-bin").style.opacity = action === "bin" ? "1" : "0";
  card.querySelector(".stamp-file").style.opacity = action === "file" ? "1" : "0";
}

function directionOf(dx, dy) {
  if (-dy > Math.abs(dx) && -dy > 40) return "file";
  return dx > 0 ? "keep" : "bin";
}

// What letting go of a drag by (dx, dy) at `vx` px/ms sideways would do; "" for nothing.
// The stamps show this and nothing else, so a stamp on the card always means it will act.
function releaseAction(dx, dy, vx) {
  var dir = directionOf(dx, dy);
  if (dir === "file") return -dy > 110 ? "file" : "";
  return Math.abs(dx) > 110 || Math.abs(vx) > 0.6 ? dir : "";
}

export function onPointerDown(e) {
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
  var vx = dx / Math.max(performance.now() - drag.t0, 1);
  setStamps(drag.card, releaseAction(dx, dy, vx));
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
  var action = releaseAction(dx, dy, dx / Math.max(dt, 1));
  if (Math.abs(dx) < 6 && Math.abs(dy) < 6 && dt < 350 && e.type === "pointerup") {
    springBack(d.card, true);
    openViewer(d.item);
  } else if (action) {
    decide(d.item, action);
  } else {
    springBack(d.card, false);
  }
}

export function springBack(card, instant) {
  if (!card) return;
  card.classList.remove("dragging");
  card.style.transition = instant ? "none" : "transform " + springMs() + "ms cubic-bezier(.2,.9,.3,1.25)";
  card.style.transform = "";
  setStamps(card, "");
  setTimeout(function () { card.style.transition = ""; }, instant ? 0 : springMs() + 30);
}

export function flyOut(item, action) {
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
