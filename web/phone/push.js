// The daily reminder, only through the relay: the service worker's push subscription, turned
// on and off from the menu.

import { el } from "/shared/dom.js";
import { api } from "./net.js";
import { S } from "./state.js";
import { toast } from "./ui.js";
import { switchRow } from "./sheet.js";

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

export function pushControl() {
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
