// Calls to the agent. The header proves the call comes from our own page: a page of another
// site cannot send it without a preflight, which the agent never grants. Replies are read as
// JSON, and anything that is not a JSON object reads as an empty object, so callers never
// have to guard against a proxy's error page.

// Resolves to { status, data } for any reply; rejects only when no reply could be read.
export function send(url, body) {
  var init = {
    method: body === undefined ? "GET" : "POST",
    headers: { "X-Quillmoss": "1" },
    credentials: "same-origin",
    cache: "no-store"
  };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  return fetch(url, init).then(function (res) {
    return res.text().then(function (text) {
      var data;
      try { data = JSON.parse(text); } catch (e) { data = {}; }
      if (data === null || typeof data !== "object") data = {};
      return { status: res.status, data: data };
    });
  });
}

export function failure(message, status) {
  var e = new Error(message);
  e.status = status;
  return e;
}

// The reply's data when it succeeded; otherwise an error carrying the agent's own words.
export function dataOf(reply) {
  if (reply.status < 200 || reply.status > 299) {
    throw failure(reply.data.error ? String(reply.data.error) : "Error " + reply.status, reply.status);
  }
  return reply.data;
}
