// Building the page from data without ever reading data as markup: every text given here
// becomes a text node, so a file or folder name shows as the characters it is made of.

export function $(id) { return document.getElementById(id); }

// An element with an optional class list and text.
export function el(tag, cls, text) {
  var n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

// Appends children in order, strings as text, skipping empty slots so that optional parts
// can be written inline; returns the parent.
export function add(parent) {
  for (var i = 1; i < arguments.length; i++) {
    var c = arguments[i];
    if (c === undefined || c === null || c === false || c === "") continue;
    if (Array.isArray(c)) { add.apply(null, [parent].concat(c)); continue; }
    parent.appendChild(typeof c === "object" ? c : document.createTextNode(String(c)));
  }
  return parent;
}

export function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

// Puts the given children in place of what the node held.
export function refill(node) {
  clear(node);
  return add.apply(null, arguments);
}
