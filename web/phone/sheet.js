// The sheet that slides up for the folder picker, the bin and the menu, and the parts those share.

import { $, el, clear } from "/shared/dom.js";
import { S } from "./state.js";

export function openSheet(name, title) {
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

export function closeSheet() {
  if (!S.sheet) return;
  S.sheet = null;
  $("scrim").classList.remove("open");
  $("sheet").classList.remove("open");
  var active = document.activeElement;
  if (active && active.blur && $("sheet").contains(active)) active.blur();
}

export function sectionTitle(text) { return el("h3", "sheet-section", text); }

export function switchRow(labelText, note, checked, disabled, onChange) {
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
