#include "http/serve_content.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "util/encoding.h"
#include "util/fd.h"

namespace quillmoss::http {
namespace {

namespace bh = boost::beast::http;

// ---- Dates ---------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 in the proleptic Gregorian calendar (Howard Hinnant's algorithm), so
// dates far from today convert without the C library's time zone state.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned daysIn(unsigned month, int64_t year) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// IMF-fixdate, the only form a server may send.
std::string formatHttpDate(int64_t unix) {
  const int64_t days = floorDiv(unix, 86400);
  const int64_t secs = unix - days * 86400;
  const Civil c = civilFromDays(days);
  const int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kShortDays[weekday], c.day,
                     kShortMonths[c.month - 1], c.year, secs / 3600, secs / 60 % 60, secs % 60);
}

// The three date forms HTTP/1.1 recipients accept, parsed leniently (day and month names in
// any case, runs of spaces, a stray fraction of a second), since clients in the wild send
// all of these.
enum class Tok {
  lit,
  shortDay,
  longDay,
  zeroDay,   // exactly two digits
  underDay,  // one or two digits, maybe space-padded
  month,
  longYear,
  year2,
  hour,
  zeroMinute,
  zeroSecond,
  zone,
};

struct Elem {
  Tok tok;
  std::string_view lit = {};
};

constexpr Elem kImfFixdate[] = {
    {Tok::shortDay},   {Tok::lit, ", "}, {Tok::zeroDay},    {Tok::lit, " "},   {Tok::month},
    {Tok::lit, " "},   {Tok::longYear},  {Tok::lit, " "},   {Tok::hour},       {Tok::lit, ":"},
    {Tok::zeroMinute}, {Tok::lit, ":"},  {Tok::zeroSecond}, {Tok::lit, " GMT"}};
constexpr Elem kRfc850[] = {{Tok::longDay},    {Tok::lit, ", "}, {Tok::zeroDay},    {Tok::lit, "-"},
                            {Tok::month},      {Tok::lit, "-"},  {Tok::year2},      {Tok::lit, " "},
                            {Tok::hour},       {Tok::lit, ":"},  {Tok::zeroMinute}, {Tok::lit, ":"},
                            {Tok::zeroSecond}, {Tok::lit, " "},  {Tok::zone}};
constexpr Elem kAnsiC[] = {{Tok::shortDay},   {Tok::lit, " "}, {Tok::month},      {Tok::lit, " "},
                           {Tok::underDay},   {Tok::lit, " "}, {Tok::hour},       {Tok::lit, ":"},
                           {Tok::zeroMinute}, {Tok::lit, ":"}, {Tok::zeroSecond}, {Tok::lit, " "},
                           {Tok::longYear}};

bool isDigit(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// A run of spaces in the layout matches any run of spaces, even none at the very end.
bool skipLiteral(std::string_view& v, std::string_view lit) {
  while (!lit.empty()) {
    if (lit[0] == ' ') {
      if (!v.empty() && v[0] != ' ') return false;
      while (!lit.empty() && lit[0] == ' ') lit.remove_prefix(1);
      while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
      continue;
    }
    if (v.empty() || v[0] != lit[0]) return false;
    lit.remove_prefix(1);
    v.remove_prefix(1);
  }
  return true;
}

std::optional<unsigned> lookupName(std::string_view& v, std::span<const std::string_view> names) {
  for (unsigned i = 0; i < names.size(); ++i) {
    if (v.size() >= names[i].size() && equalsIgnoreCase(v.substr(0, names[i].size()), names[i])) {
      v.remove_prefix(names[i].size());
      return i;
    }
  }
  return std::nullopt;
}

std::optional<unsigned> getNum(std::string_view& v, bool twoDigits) {
  if (!isDigit(v, 0)) return std::nullopt;
  if (!isDigit(v, 1)) {
    if (twoDigits) return std::nullopt;
    unsigned n = static_cast<unsigned>(v[0] - '0');
    v.remove_prefix(1);
    return n;
  }
  unsigned n = static_cast<unsigned>((v[0] - '0') * 10 + (v[1] - '0'));
  v.remove_prefix(2);
  return n;
}

// "+03", "-4": an hour offset within a day.
size_t signedOffsetLength(std::string_view v) {
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
  size_t i = 1;
  unsigned n = 0;
  for (; isDigit(v, i); ++i) {
    if (n > 23) return 0;
    n = n * 10 + static_cast<unsigned>(v[i] - '0');
  }
  if (i == 1 || n > 23) return 0;
  return i;
}

size_t zoneLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.starts_with("ChST") || v.starts_with("MeST")) return 4;
  if (v.starts_with("GMT")) return 3 + signedOffsetLength(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return signedOffsetLength(v);
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return v[3] == 'T' || v.starts_with("WITA") ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The zone of an obsolete-form date shifts nothing: HTTP dates are GMT whatever zone name a
// client wrote after them.
std::optional<int64_t> parseWithLayout(std::string_view v, std::span<const Elem> layout) {
  int64_t year = 0;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  for (const Elem& e : layout) {
    std::optional<unsigned> n;
    switch (e.tok) {
      case Tok::lit:
        if (!skipLiteral(v, e.lit)) return std::nullopt;
        continue;
      case Tok::shortDay:
        if (!lookupName(v, kShortDays)) return std::nullopt;
        continue;
      case Tok::longDay:
        if (!lookupName(v, kLongDays)) return std::nullopt;
        continue;
      case Tok::month:
        if (!(n = lookupName(v, kShortMonths))) return std::nullopt;
        month = *n + 1;
        continue;
      case Tok::zeroDay:
      case Tok::underDay:
        if (e.tok == Tok::underDay && !v.empty() && v[0] == ' ') v.remove_prefix(1);
        if (!(n = getNum(v, e.tok == Tok::zeroDay))) return std::nullopt;
        day = *n;
        continue;
      case Tok::longYear:
        if (v.size() < 4) return std::nullopt;
        year = 0;
        for (char c : v.substr(0, 4)) {
          if (c < '0' || c > '9') return std::nullopt;
          year = year * 10 + (c - '0');
        }
        v.remove_prefix(4);
        continue;
      case Tok::year2: {
        if (v.size() < 2) return std::nullopt;
        std::string_view p = v.substr(0, 2);
        bool neg = false;
        if (p[0] == '+' || p[0] == '-') {
          neg = p[0] == '-';
          p.remove_prefix(1);
        }
        int y = 0;
        for (char c : p) {
          if (c < '0' || c > '9') return std::nullopt;
          y = y * 10 + (c - '0');
        }
        if (neg) y = -y;
        year = y >= 69 ? y + 1900 : y + 2000;
        v.remove_prefix(2);
        continue;
      }
      case Tok::hour:
        if (!(n = getNum(v, false)) || *n >= 24) return std::nullopt;
        hour = *n;
        continue;
      case Tok::zeroMinute:
        if (!(n = getNum(v, true)) || *n >= 60) return std::nullopt;
        minute = *n;
        continue;
      case Tok::zeroSecond:
        if (!(n = getNum(v, true)) || *n >= 60) return std::nullopt;
        second = *n;
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v, 1)) {
          // A fraction the layout does not ask for is taken and dropped: validators compare
          // whole seconds.
          size_t i = 1;
          while (isDigit(v, i)) ++i;
          v.remove_prefix(i);
        }
        continue;
      case Tok::zone:
        if (v.starts_with("UTC")) {
          v.remove_prefix(3);
        } else if (size_t len = zoneLength(v)) {
          v.remove_prefix(len);
        } else {
          return std::nullopt;
        }
        continue;
    }
  }
  if (!v.empty() || day < 1 || day > daysIn(month, year)) return std::nullopt;
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<int64_t> parseHttpDate(std::string_view s) {
  for (std::span<const Elem> layout :
       {std::span<const Elem>(kImfFixdate), std::span<const Elem>(kRfc850),
        std::span<const Elem>(kAnsiC)}) {
    if (auto t = parseWithLayout(s, layout)) return t;
  }
  return std::nullopt;
}

// ---- Validators ----------------------------------------------------------------------------

// The entity tag at the start of `s` and what follows it; an empty tag when there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimSpace(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

enum class Cond { none, holds, fails };

// Walks a comma-separated list of tags; `*` matches anything.
Cond matchTagList(std::string_view list, std::string_view etag,
                  bool (*match)(std::string_view, std::string_view)) {
  for (;;) {
    list = trimSpace(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return Cond::holds;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag, etag)) return Cond::holds;
    list = rest;
  }
  return Cond::fails;
}

bool isGetOrHead(const Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

struct Validators {
  std::string etag;  // as on the response
  int64_t modTime;   // 0 = unknown
};

Cond checkIfMatch(const Request& req, const Validators& v) {
  std::string im = req.header("If-Match");
  if (im.empty()) return Cond::none;
  return matchTagList(im, v.etag, etagStrongMatch);
}

Cond checkIfUnmodifiedSince(const Request& req, const Validators& v) {
  std::string ius = req.header("If-Unmodified-Since");
  if (ius.empty() || v.modTime == 0) return Cond::none;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::none;
  return v.modTime <= *t ? Cond::holds : Cond::fails;
}

// "Holds" when none of the listed tags match, as the header asks.
Cond checkIfNoneMatch(const Request& req, const Validators& v) {
  std::string inm = req.header("If-None-Match");
  if (inm.empty()) return Cond::none;
  return matchTagList(inm, v.etag, etagWeakMatch) == Cond::holds ? Cond::fails : Cond::holds;
}

Cond checkIfModifiedSince(const Request& req, const Validators& v) {
  if (!isGetOrHead(req)) return Cond::none;
  std::string ims = req.header("If-Modified-Since");
  if (ims.empty() || v.modTime == 0) return Cond::none;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::none;
  return v.modTime <= *t ? Cond::fails : Cond::holds;
}

Cond checkIfRange(const Request& req, const Validators& v) {
  if (!isGetOrHead(req)) return Cond::none;
  std::string ir = req.header("If-Range");
  if (ir.empty()) return Cond::none;
  if (auto [tag, rest] = scanETag(ir); !tag.empty())
    return etagStrongMatch(tag, v.etag) ? Cond::holds : Cond::fails;
  if (v.modTime == 0) return Cond::fails;
  auto t = parseHttpDate(ir);
  return t && *t == v.modTime ? Cond::holds : Cond::fails;
}

void writeNotModified(Response& res) {
  // Metadata of a body that is not sent would mislead caches; Last-Modified stays only when
  // there is no ETag to revalidate with.
  res.headers.erase(bh::field::content_type);
  res.headers.erase(bh::field::content_length);
  res.headers.erase(bh::field::content_encoding);
  if (!res.header("ETag").empty()) res.headers.erase(bh::field::last_modified);
  res.status = 304;
  res.body.clear();
}

// The Range header to honour, or nullopt when a precondition has already decided the reply.
std::optional<std::string> checkPreconditions(const Request& req, Response& res,
                                              const Validators& v) {
  Cond c = checkIfMatch(req, v);
  if (c == Cond::none) c = checkIfUnmodifiedSince(req, v);
  if (c == Cond::fails) {
    res.status = 412;
    res.body.clear();
    return std::nullopt;
  }
  switch (checkIfNoneMatch(req, v)) {
    case Cond::fails:
      if (isGetOrHead(req)) {
        writeNotModified(res);
      } else {
        res.status = 412;
        res.body.clear();
      }
      return std::nullopt;
    case Cond::none:
      if (checkIfModifiedSince(req, v) == Cond::fails) {
        writeNotModified(res);
        return std::nullopt;
      }
      break;
    case Cond::holds:
      break;
  }
  std::string range = req.header("Range");
  if (!range.empty() && checkIfRange(req, v) == Cond::fails) range.clear();
  return range;
}

// ---- Ranges --------------------------------------------------------------------------------

struct ByteRange {
  int64_t start, length;
};

std::string contentRange(const ByteRange& r, int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Decimal with an optional sign, within the range of int64_t; anything else is no number.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

enum class RangeError { none, invalid, noOverlap };

RangeError parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::none;
  constexpr std::string_view kUnit = "bytes=";
  if (!s.starts_with(kUnit)) return RangeError::invalid;
  std::string_view ranges = s.substr(kUnit.size());
  bool noOverlap = false;
  for (size_t pos = 0; pos <= ranges.size();) {
    size_t comma = std::min(ranges.find(',', pos), ranges.size());
    std::string_view ra = trimSpace(ranges.substr(pos, comma - pos));
    pos = comma + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::invalid;
    std::string_view first = trimSpace(ra.substr(0, dash));
    std::string_view last = trimSpace(ra.substr(dash + 1));
    ByteRange r{};
    if (first.empty()) {
      // A suffix: the final `last` bytes.
      if (last.empty() || last[0] == '-') return RangeError::invalid;
      auto n = parseInt64(last);
      if (!n || *n < 0) return RangeError::invalid;
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      auto start = parseInt64(first);
      if (!start || *start < 0) return RangeError::invalid;
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = parseInt64(last);
        if (!end || r.start > *end) return RangeError::invalid;
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return RangeError::noOverlap;
  return RangeError::none;
}

// Asking for more bytes than the content holds is an attack or a broken client; such a
// request gets the plain content. Saturates instead of overflowing on absurd lists.
bool rangesExceed(const std::vector<ByteRange>& ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;
    if (sum > size) return true;
  }
  return false;
}

// A plain-text error reply: the message and a line feed, never sniffed, and without the
// length of the content it replaces.
void replyError(Response& res, int status, std::string_view message) {
  res.headers.erase(bh::field::content_length);
  res.set("X-Content-Type-Options", "nosniff");
  res.text(status, std::string(message) + "\n");
}

// Appends `length` bytes at `offset` of the content to `out`; false when the source failed.
using RangeReader = std::function<bool(int64_t offset, int64_t length, std::string& out)>;

// False only when `read` failed; the response is then half-made and the caller replaces it.
bool serve(const Request& req, Response& res, const Content& meta, int64_t size,
           const RangeReader& read) {
  if (!meta.etag.empty()) res.set("ETag", meta.etag);
  if (meta.modTime != 0) res.set("Last-Modified", formatHttpDate(meta.modTime));
  const Validators v{res.header("ETag"), meta.modTime};
  std::optional<std::string> rangeHeader = checkPreconditions(req, res, v);
  if (!rangeHeader) return true;

  std::string ctype;
  if (auto it = res.headers.find(bh::field::content_type); it != res.headers.end()) {
    ctype = std::string(it->value());
  } else {
    ctype = meta.contentType.empty() ? contentTypeFor(meta.name) : meta.contentType;
    res.set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (parseRange(*rangeHeader, size, ranges)) {
    case RangeError::none:
      break;
    case RangeError::noOverlap:
      // Some clients put a Range on every request to cap the reply; an empty content
      // overlaps nothing, yet that is no error for them.
      if (size == 0) {
        ranges.clear();
        break;
      }
      res.set("Content-Range", fmt::format("bytes */{}", size));
      replyError(res, 416, "invalid range: failed to overlap");
      return true;
    case RangeError::invalid:
      replyError(res, 416, "invalid range");
      return true;
  }
  if (rangesExceed(ranges, size)) ranges.clear();

  int status = 200;
  res.body.clear();
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    status = 206;
    res.set("Content-Range", contentRange(r, size));
    res.body.reserve(static_cast<size_t>(r.length));
    if (!read(r.start, r.length, res.body)) return false;
  } else if (ranges.size() > 1) {
    status = 206;
    const std::string boundary = hexLower(secureRandomBytes(30));
    res.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      res.body += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                              i == 0 ? "" : "\r\n", boundary, contentRange(ranges[i], size), ctype);
      if (!read(ranges[i].start, ranges[i].length, res.body)) return false;
    }
    res.body += fmt::format("\r\n--{}--\r\n", boundary);
  } else {
    res.body.reserve(static_cast<size_t>(size));
    if (!read(0, size, res.body)) return false;
  }

  res.set("Accept-Ranges", "bytes");
  // A caller that compresses on the fly makes a whole body's length wrong, so none is claimed
  // then; a range reply keeps its length, since such a caller breaks ranges either way.
  if (!ranges.empty() || res.header("Content-Encoding").empty())
    res.set("Content-Length", std::to_string(res.body.size()));
  res.status = status;
  return true;
}

std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

void serveContent(const Request& req, Response& res, const Content& meta, std::string_view data) {
  (void)serve(req, res, meta, static_cast<int64_t>(data.size()),
              [data](int64_t offset, int64_t length, std::string& out) {
                out.append(data.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
                return true;
              });
}

Result<> serveFile(const Request& req, Response& res, const std::string& path,
                   std::string_view contentType) {
  // On failure the caller's own headers survive but nothing said about the file does.
  Fields callerHeaders = res.headers;
  auto fail = [&](Error e) -> Result<> {
    res.headers = std::move(callerHeaders);
    notFound(res);
    return e;
  };

  // O_NONBLOCK: opening a FIFO planted where a thumbnail should be must not hang the worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return fail(Error(err == ENOENT || err == ENOTDIR ? Errc::not_found : Errc::generic,
                      path + ": " + errnoText(err)));
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error(path + ": " + errnoText(errno)));
  if (S_ISDIR(st.st_mode)) return fail(Error(Errc::not_found, path + ": is a directory"));
  // Devices and pipes have no size to take ranges of.
  if (!S_ISREG(st.st_mode)) return fail(Error(Errc::not_found, path + ": not a regular file"));

  std::string readError;
  auto readAt = [&](int64_t offset, int64_t length, std::string& out) {
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(length));
    int64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd, out.data() + old + done, static_cast<size_t>(length - done),
                          static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        readError = n < 0 ? errnoText(errno) : "file shrank while being read";
        out.resize(old);
        return false;
      }
      done += n;
    }
    return true;
  };

  Content meta{.name = path, .contentType = contentType, .modTime = st.st_mtime};
  if (!serve(req, res, meta, static_cast<int64_t>(st.st_size), readAt))
    return fail(Error(path + ": " + readError));
  return {};
}

}  // namespace quillmoss::http
