#include "agent/kinds.h"

#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <algorithm>
#include <cstdint>

namespace quillmoss {
namespace {

// Look-ups run for every file of a scan (hundreds of thousands of times), so the tables are
// sorted at compile time and searched without allocating. Names are ordered by length first:
// most probes then end on a length comparison without reading any bytes.
constexpr bool lengthFirstLess(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

template <size_t N>
constexpr std::array<std::string_view, N> sortedNames(std::array<std::string_view, N> a) {
  std::sort(a.begin(), a.end(), lengthFirstLess);
  return a;
}

template <size_t N>
constexpr bool uniqueSorted(const std::array<std::string_view, N>& a) {
  return std::adjacent_find(a.begin(), a.end()) == a.end();
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& sorted, std::string_view key) {
  return std::binary_search(sorted.begin(), sorted.end(), key, lengthFirstLess);
}

// Every key of the extension table is at most eight ASCII characters, so a key packs into one
// integer (seven bits a character, four for the length) and the search compares integers.
constexpr size_t kPackedMax = 8;
constexpr bool packable(std::string_view ext) {
  if (ext.empty() || ext.size() > kPackedMax) return false;
  for (char c : ext)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
constexpr uint64_t packExt(std::string_view ext) {
  uint64_t v = 0;
  for (char c : ext) v = (v << 7) | static_cast<unsigned char>(c);
  return (v << 4) | ext.size();
}

struct PackedKind {
  uint64_t key;
  std::string_view kind;
};

constexpr auto kExtByKey = [] {
  std::array<PackedKind, kExtensionTable.size()> a{};
  for (size_t i = 0; i < a.size(); ++i) {
    if (!packable(kExtensionTable[i].ext)) throw "extension cannot be packed";
    a[i] = {packExt(kExtensionTable[i].ext), kExtensionTable[i].kind};
  }
  std::sort(a.begin(), a.end(),
            [](const PackedKind& x, const PackedKind& y) { return x.key < y.key; });
  return a;
}();
static_assert(std::adjacent_find(kExtByKey.begin(), kExtByKey.end(),
                                 [](const PackedKind& x, const PackedKind& y) {
                                   return x.key == y.key;
                                 }) == kExtByKey.end(),
              "an extension occurs twice");

constexpr auto kPackageSorted = sortedNames(kPackageExts);
constexpr auto kLibrarySorted = sortedNames(kLibraryExts);
constexpr auto kImageSorted = sortedNames(kImageExts);
constexpr auto kSystemPreviewSorted = sortedNames(kSystemPreviewExts);
constexpr auto kSkippedSorted = sortedNames(kSkippedFolders);
constexpr auto kIgnoredSorted = sortedNames(kIgnoredNames);
constexpr auto kMarkersSorted = sortedNames(kProjectMarkers);
constexpr auto kDependencySorted = sortedNames(kDependencyFolders);
static_assert(uniqueSorted(kPackageSorted) && uniqueSorted(kLibrarySorted) &&
              uniqueSorted(kImageSorted) && uniqueSorted(kSystemPreviewSorted) &&
              uniqueSorted(kSkippedSorted) && uniqueSorted(kIgnoredSorted) &&
              uniqueSorted(kMarkersSorted) && uniqueSorted(kDependencySorted));

// ---- Unicode case mapping ----------------------------------------------------------------

// The C library's wide-character tables of a UTF-8 locale hold the Unicode simple case
// mappings; a private locale object keeps the process locale untouched.
locale_t utf8Locale() {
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
char32_t decodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t c;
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

// ---- Extensions --------------------------------------------------------------------------

// The text after the last dot of the last path element, in its original case.
std::string_view rawExt(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// Calls f with the lower-cased extension. Short ASCII extensions, the only ones common in
// practice, are lowered on the stack; others go through the full Unicode mapping, since
// letters such as the Kelvin sign lower-case to ASCII and can still match a table.
template <class F>
auto withExt(std::string_view name, F&& f) {
  std::string_view raw = rawExt(name);
  char buf[32];
  if (raw.size() <= sizeof buf) {
    bool ascii = true;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    if (ascii) return f(std::string_view(buf, raw.size()));
  }
  std::string lowered = LowerText(raw);
  return f(std::string_view(lowered));
}

std::optional<std::string_view> extKindOf(std::string_view ext) {
  if (!packable(ext)) return std::nullopt;
  uint64_t key = packExt(ext);
  auto it = std::lower_bound(kExtByKey.begin(), kExtByKey.end(), key,
                             [](const PackedKind& e, uint64_t k) { return e.key < k; });
  if (it == kExtByKey.end() || it->key != key) return std::nullopt;
  return it->kind;
}

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1)
    path.remove_prefix(slash + 1);
  return path;
}

}  // namespace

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
    char32_t c = decodeRune(s, i);
    if (c == kInvalid) {
      out.push_back(s[start]);
      continue;
    }
    appendRune(out, lowerRune(c));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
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
    char32_t ra = decodeRune(a, i);
    char32_t rb = decodeRune(b, j);
    if (ra == kInvalid || rb == kInvalid) {
      if (ra != rb || a[si] != b[sj]) return false;
      continue;
    }
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string Ext(std::string_view name) {
  return LowerText(rawExt(name));
}

std::optional<std::string_view> ExtKind(std::string_view ext) {
  return extKindOf(ext);
}
bool IsPackageExt(std::string_view ext) {
  return contains(kPackageSorted, ext);
}
bool IsLibraryExt(std::string_view ext) {
  return contains(kLibrarySorted, ext);
}
bool IsImageExt(std::string_view ext) {
  return contains(kImageSorted, ext);
}
bool IsSystemPreviewExt(std::string_view ext) {
  return contains(kSystemPreviewSorted, ext);
}
bool IsSkippedFolder(std::string_view name) {
  return contains(kSkippedSorted, name);
}
bool IsIgnoredName(std::string_view name) {
  return contains(kIgnoredSorted, name);
}
bool IsProjectMarker(std::string_view name) {
  return contains(kMarkersSorted, name);
}
bool IsDependencyFolder(std::string_view name) {
  return contains(kDependencySorted, name);
}

std::optional<std::string_view> ImageContentType(std::string_view ext) {
  for (const auto& e : kImageContentTypes)
    if (e.ext == ext) return e.type;
  return std::nullopt;
}

bool HasProjectEnding(std::string_view name) {
  for (std::string_view end : kProjectEndings)
    if (name.ends_with(end)) return true;
  return false;
}

bool IsScreenshotName(std::string_view name) {
  // Built once; RE2 matching is safe from several threads at the same time.
  static const RE2 re{std::string(kScreenshotPattern)};
  return RE2::PartialMatch(name, re);
}

std::string_view Classify(std::string_view name, std::string_view folder) {
  std::optional<std::string_view> k = withExt(name, extKindOf);
  if (!k) return kind::other;
  if ((*k == kind::photo || *k == kind::video) &&
      (EqualFold(lastElement(folder), "Screenshots") || IsScreenshotName(name)))
    return kind::screenshot;
  return *k;
}

}  // namespace quillmoss
