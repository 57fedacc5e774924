#include "domain/kinds.h"
#include "util/text.h"

#include <re2/re2.h>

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
