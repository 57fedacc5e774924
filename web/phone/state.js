// What the app knows and remembers: the agent's last status, the cards in hand, and the
// choices kept on the phone between visits.

import { DECK_LABELS } from "/shared/decks.js";

// ---------- storage (private browsing may throw; defaults win then) ----------
export var store = {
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

export var S = {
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
  started: false,
  // Decisions sent and not yet answered.
  deciding: 0,
  // Whether the status was asked for since the deck ran out.
  emptyAsked: false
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

export function counts() { return (S.status && S.status.counts) || {}; }
export function totals() { return (S.status && S.status.totals) || {}; }

// The cards waiting to be sorted now; those put off with "later" are not among them.
export function toSort() {
  var snoozed = (S.status && S.status.snoozed && Number(S.status.snoozed.count)) || 0;
  return Math.max(0, (Number(totals().pending) || 0) - snoozed);
}

export function deckList() {
  var st = S.status;
  if (st && Array.isArray(st.decks)) return st.decks;
  return Object.keys(DECK_LABELS);
}
