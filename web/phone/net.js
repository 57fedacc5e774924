// Calls from the phone app to the agent, on the same network or through the relay. A computer
// that the relay reports offline, or a phone that is no longer paired, is dealt with here once
// for every call.

import { send, dataOf, failure } from "/shared/api.js";

var MSG_UNREACHABLE = "Can’t reach Quillmoss. Check your connection.";

var base = "";
var onOffline = function () {};
var onOnline = function () {};

// Where the calls go, relative to the page, and what to do when the computer goes offline
// or answers again; set once by the page before any call.
export function connect(apiBase, offline, online) {
  base = apiBase;
  onOffline = offline;
  onOnline = online;
}

// The address of an API path, for pictures that load by themselves.
export function apiURL(path) { return base + path; }

export function api(path, body) {
  return send(base + path, body).then(function (reply) {
    var data = reply.data;
    if (reply.status === 503 && data.offline) {
      onOffline();
      throw failure(data.error || "Computer offline", 503);
    }
    if (reply.status === 401) {
      window.location.reload();
      throw failure(data.error || "Not paired", 401);
    }
    data = dataOf(reply);
    onOnline();
    return data;
  }, function () {
    throw failure(MSG_UNREACHABLE, 0);
  });
}
