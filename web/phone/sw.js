"use strict";

// Only the daily reminder lives here: nothing is cached, so page loads never depend on this worker.

self.addEventListener("push", function (event) {
  var data = {};
  if (event.data) {
    try {
      data = event.data.json() || {};
    } catch (e) {
      data = { body: event.data.text() };
    }
  }
  if (typeof data !== "object") data = { body: String(data) };
  event.waitUntil(self.registration.showNotification(data.title || "Quillmoss", {
    body: data.body || "New files are waiting to be sorted.",
    icon: "/shared/icon-192.png",
    badge: "/shared/icon-192.png",
    tag: "quillmoss-daily",
    renotify: false,
    data: { url: data.url || "./" }
  }));
});

self.addEventListener("notificationclick", function (event) {
  event.notification.close();
  var scope = self.registration.scope;
  var raw = (event.notification.data && event.notification.data.url) || "./";
  var target;
  try { target = new URL(raw, scope).href; } catch (e) { target = scope; }
  event.waitUntil(self.clients.matchAll({ type: "window", includeUncontrolled: true }).then(function (list) {
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      if (c.url.indexOf(scope) === 0) {
        return c.focus().then(function (w) {
          return (w || c).navigate(target);
        }).catch(function () {
          return self.clients.openWindow(target);
        });
      }
    }
    return self.clients.openWindow(target);
  }));
});
