// What each deck is called. The agent names the decks; both front ends show these words.

export var DECK_LABELS = Object.freeze({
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
});

// The dashboard has room to say what the code deck holds; the phone's chip row keeps it short.
export var DESKTOP_DECK_LABELS = Object.freeze(Object.assign({}, DECK_LABELS, {
  "code": "Code projects"
}));

export function isDeck(d) {
  return typeof d === "string" && Object.prototype.hasOwnProperty.call(DECK_LABELS, d);
}

// A deck the table does not know yet shows under its own name.
export function deckLabel(d, labels) {
  labels = labels || DECK_LABELS;
  return Object.prototype.hasOwnProperty.call(labels, d) ? labels[d] : String(d);
}
