/*
 * Turns durations and moments into text. A duration is split with integer arithmetic, so no digit
 * is lost to rounding, and fixedTrimmed writes each decimal part. Calendar texts go through
 * formatTime, which breaks the moment down in local time or UTC and hands it to strftime. The
 * local forms follow the process's time zone at the moment of the call.
 */
#include "util/timefmt.h"

#include <cstdio>
#include <ctime>

namespace quillmoss {
namespace {

// Digits of v / 10^prec with the fraction's trailing zeros (and a bare dot) removed.
std::string fixedTrimmed(uint64_t v, int prec) {
  // Zeros are put in front until at least one digit stands before the point: 5 with prec 3 becomes
  // "0005" and then "0.005".
  std::string whole = std::to_string(v);
  if (prec == 0) return whole;
  while (static_cast<int>(whole.size()) <= prec) whole.insert(whole.begin(), '0');
  std::string intPart = whole.substr(0, whole.size() - prec);
  std::string frac = whole.substr(whole.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? intPart : intPart + "." + frac;
}

}  // namespace

std::string compactDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the most negative count valid, which has no positive
  // int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000ull) out = std::to_string(u) + "ns";
    else if (u < 1000000ull) out = fixedTrimmed(u, 3) + "µs";
    else out = fixedTrimmed(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ull;
    uint64_t frac = u % 1000000000ull;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    std::string sec = fixedTrimmed(s * 1000000000ull + frac, 9) + "s";
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

std::string localDay(int64_t unixSeconds) {
  return formatTime(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unixSeconds)),
                    "%Y-%m-%d");
}

std::string formatTime(std::chrono::system_clock::time_point tp, const char* format, bool utc) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in the buffer, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string rfc3339Local(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = formatTime(tp, "%Y-%m-%dT%H:%M:%S");
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char buf[40];  // room for any long, though an offset is under a day
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is taken off first, so -12600 seconds gives "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

}  // namespace quillmoss
