/*
 * Quotes text with escapes, and compares, lowers and trims it, reading it as UTF-8 that may be
 * malformed. Two decoders serve different callers: quoteText() uses leadingRune(), which reports a
 * width, while LowerText() and EqualFold() walk an index with nextRune(). On both paths a byte
 * that does not decode is handled alone, and reading resumes at the byte after it. Case mapping
 * beyond ASCII goes through one cached locale object and, without one, leaves characters
 * unchanged. The functions at the end look at ASCII alone and need no decoding.
 */
#include "util/text.h"

#include <locale.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <cstdint>
#include <utility>

#include "util/encoding.h"

namespace quillmoss {
namespace {

// U+20AC shows the three-byte case: 0x20AC >> 12 is 2, making E2, the middle six bits make 82 and
// the last six AC. `r` must already be a valid code point; nothing is checked here.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// One UTF-8 sequence at the start of `s`: the rune and its width, or width 0 when the
// bytes are not valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, size_t> leadingRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || s.size() < n) return {0, 0};
  char32_t r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // E0 80 AF has the right shape but decodes to 0x2F, below 0x800, and is refused as overlong.
  // Two-byte forms need no such test: the lowest lead taken, C2, already gives at least 0x80.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return {0, 0};
  return {r, n};
}

// Printable: in Latin-1 the graphic characters and the no-break space; above it, everything
// but the separators, format characters, private-use areas and noncharacters, which would
// hide or reorder what a reader sees (unassigned code points pass).
bool isPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0x100) return r >= 0xA1 && r != 0xAD;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNot[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The last two code points of every plane are noncharacters: 0x1FFFF & 0xFFFE is 0xFFFE, as it
  // is for 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& x : kNot) {
    if (r >= x.lo && r <= x.hi) return false;
  }
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// ---- Unicode case mapping ----------------------------------------------------------------

// The C library's wide-character tables of a UTF-8 locale hold the Unicode simple case
// mappings; a private locale object keeps the process locale untouched.
locale_t utf8Locale() {
  // Built once, on first use, and kept for the life of the process; the first name the system
  // knows wins. If none is known the result is 0, and lowerRune() and upperRune() then change
  // ASCII letters alone.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc)) : c;
}

char32_t upperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), loc)) : c;
}

// One representative per simple-case-folding class: lower(upper(c)) joins "ſ" with "s",
// "ς" with "σ" and the Kelvin sign with "k". The dotted and dotless I have no simple folding
// partner, although their case mappings point at ASCII letters.
char32_t foldRune(char32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  return lowerRune(upperRune(c));
}

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one well-formed UTF-8 sequence at s[i]; kInvalid (consuming one byte) otherwise.
char32_t nextRune(std::string_view s, size_t& i) {
  // `i` must be inside `s`. It moves on by at least one on every path, so the callers' loops end.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t c;
  // The smallest value that needs this length; anything lower is overlong. C0 AF decodes to 0x2F,
  // below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  if (i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // One byte is consumed, not the whole sequence: in E2 41 42 the failure at 41 leaves A and B
      // to be read next.
      ++i;
      return kInvalid;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return c;
}

void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, width] = leadingRune(s);
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s.front()), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      appendUtf8(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}


std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = nextRune(s, i);
    if (c == kInvalid) {
      out.push_back(s[start]);
      continue;
    }
    appendRune(out, lowerRune(c));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Separate positions, because texts that match can differ in byte length: the Kelvin sign takes
  // three bytes and matches k, which takes one.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && lowerRune(ca) != lowerRune(cb)) return false;
      ++i, ++j;
      continue;
    }
    size_t si = i, sj = j;
    char32_t ra = nextRune(a, i);
    char32_t rb = nextRune(b, j);
    if (ra == kInvalid || rb == kInvalid) {
      // A malformed byte matches only the same byte: if just one side failed to decode, ra and rb
      // differ; if both failed, the two raw bytes decide.
      if (ra != rb || a[si] != b[sj]) return false;
      continue;
    }
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

// Bytes of multi-byte UTF-8 sequences are 0x80 or above and are left alone, so the length stays
// the same and É is not lowered.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Enough to refuse early, because ASCII case does not change the length, unlike the matches
  // EqualFold() accepts.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's buffer and must not outlive it; text that is all spaces
// gives an empty view. The no-break space is not trimmed.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quillmoss
