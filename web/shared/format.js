// How numbers, sizes, dates and times read on both front ends, in the browser's own locale.

var numFmt;
try { numFmt = new Intl.NumberFormat(); } catch (e) { numFmt = null; }

export function fmtCount(n) {
  n = Number(n) || 0;
  return numFmt ? numFmt.format(n) : String(n);
}

// Binary units; whole numbers up to megabytes, one decimal from gigabytes on, and never
// "0" for a file that has any bytes at all.
export function fmtSize(bytes) {
  var b = Number(bytes) || 0;
  if (b <= 0) return "0 KB";
  var units = ["B", "KB", "MB", "GB", "TB"];
  var i = 0;
  while (b >= 1024 && i < units.length - 1) { b /= 1024; i++; }
  if (i >= 3) return b.toFixed(1) + " " + units[i];
  return Math.max(1, Math.round(b)) + " " + units[i];
}

// A day from Unix seconds, e.g. "3 Mar 2024"; nothing for a missing time.
export function fmtDate(secs) {
  var n = Number(secs) || 0;
  if (!n) return "";
  var d = new Date(n * 1000);
  try { return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" }); }
  catch (e) { return d.toDateString(); }
}

// A clock time from Unix seconds, hours and minutes.
export function fmtTime(secs) {
  return new Date(secs * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}
