#include "domain/suggest.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "domain/kinds.h"
#include "util/paths.h"
#include "util/text.h"

namespace quillmoss {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMiB = 1048576;
constexpr int64_t kKiB = 1024;
constexpr int64_t kDepsMention = 100 * kMiB;

constexpr double kAlreadyFiledConfidence = 0.6;

struct Category {
  std::string_view dest;
  std::string_view pattern;
};

// clang-format off
constexpr std::array<Category, 8> kCategories = {{
  {"Documents/Receipts", "(?i)invoice|receipt|bill|חשבונית|קבלה|factura|rechnung|facture|payment|order[-_ ]?\\d"},
  {"Documents/Finance", "(?i)statement|bank|tax|1099|w-?2|payslip|salary|pension|mortgage|loan|insurance|דוח|מס"},
  {"Documents/Travel", "(?i)ticket|boarding|itinerary|booking|reservation|flight|hotel|visa|passport|e-?ticket"},
  {"Documents/Contracts", "(?i)contract|agreement|nda|lease|terms|signed|הסכם|חוזה"},
  {"Documents/Career", "(?i)\\bcv\\b|resume|résumé|cover.?letter|קורות"},
  {"Documents/Manuals", "(?i)manual|guide|datasheet|spec|handbook|instructions"},
  {"Documents/Health", "(?i)medical|lab|prescription|doctor|clinic|health|vaccin|רפואי"},
  {"Documents/Presentations", "(?i)slides|deck|presentation|pitch"},
}};

constexpr std::string_view kGenericName =
    "(?i)^(untitled|download|downloads|image|img|file|document|new document|unknown|temp|tmp|copy of)[ _-]?(\\(?\\d+\\)?)?\\.";
constexpr std::string_view kCopySuffix = "\\s\\(\\d+\\)\\.[A-Za-z0-9]+$|-\\d\\.[A-Za-z0-9]+$";
// clang-format on

// Suggest runs for every card of every queue reply, so the patterns are compiled once, on
// first use, and shared: RE2 matching is safe from several threads without a lock. The
// default UTF-8 mode matches characters, not bytes, as the Hebrew and accented words need.
struct Patterns {
  RE2 generic{std::string(kGenericName)};
  RE2 copySuffix{std::string(kCopySuffix)};
  std::array<std::unique_ptr<RE2>, kCategories.size()> categories;

  Patterns() {
    for (size_t i = 0; i < kCategories.size(); ++i)
      categories[i] = std::make_unique<RE2>(std::string(kCategories[i].pattern));
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Whole days from `t` to `now`, toward zero: a future time is 0 or negative days old.
int64_t ageDays(int64_t t, int64_t now) {
  return (now - t) / kDay;
}

std::string localYear(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", tm.tm_year + 1900);
  return buf;
}

std::string whenText(int64_t age) {
  if (age <= 0) return "today";
  if (age == 1) return "yesterday";
  return span(age) + " ago";
}

Suggestion make(std::string action, std::string dest, std::string reason, double confidence) {
  Suggestion s;
  s.Action = std::move(action);
  s.Dest = std::move(dest);
  s.Reason = std::move(reason);
  s.Confidence = confidence;
  s.Source = "rules";
  return s;
}

Suggestion keep(std::string reason, double confidence) {
  return make("keep", "", std::move(reason), confidence);
}

Suggestion bin(std::string reason, double confidence) {
  return make("bin", "", std::move(reason), confidence);
}

// Proposing to move an item into the folder it already sits in would make a card that does
// nothing when accepted; it becomes keep instead.
Suggestion fileInto(const Item& item, const std::string& home, std::string dest, std::string reason,
                    double confidence) {
  std::string r = relHome(item.Path, home);
  std::string lowerDest = LowerText(dest);
  lowerDest.push_back('/');
  if (LowerText(r).starts_with(lowerDest) || EqualFold(dirName(r), dest))
    return keep("Already filed in " + dest + ".", kAlreadyFiledConfidence);
  return make("file", std::move(dest), std::move(reason), confidence);
}

bool startsWithLower(std::string_view name, std::string_view lowerPrefix) {
  return LowerText(name).starts_with(lowerPrefix);
}

// The folder an archive unpacks into by default: the name less ".zip", ".gz" or ".tar.gz".
// Empty when nothing of the name would be left, so that ".zip" never points at its own
// folder.
std::string unpackedFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  std::string u = path;
  if (dot != std::string::npos && dot >= start) u.resize(dot);
  if (u.size() - start >= 4 && u.ends_with(".tar")) u.resize(u.size() - 4);
  if (u.size() <= start) return "";
  return u;
}

std::optional<Suggestion> byDuplicates(const std::vector<Item>& duplicates, const Item& item) {
  if (duplicates.empty()) return std::nullopt;
  const Item& s = duplicates.front();
  // Only the oldest copy survives, and only while no other copy has been chosen to stay.
  if (item.Mtime >= s.Mtime || s.Status == "kept" || s.Status == "filed")
    return bin("Exact copy of \u201c" + s.Name + "\u201d in " + s.Folder + ".", 0.9);
  return std::nullopt;
}

Suggestion forPhoto(const Item& item, const std::string& home, const std::string& name) {
  if (item.Root == "Downloads" && RE2::PartialMatch(name, patterns().generic))
    return bin("Generic downloaded image name \u2014 probably a one-off.", 0.5);
  return fileInto(item, home, "Pictures/" + localYear(item.Mtime), "Photos sorted by year.", 0.6);
}

Suggestion forVideo(const Item& item, const std::string& home, const std::string& name,
                    int64_t age) {
  if (startsWithLower(name, "screen recording") && age > 30)
    return bin("Screen recording from " + span(age) + " ago" + ".", 0.6);
  return fileInto(item, home, "Movies/" + localYear(item.Mtime), "Videos sorted by year.", 0.55);
}

Suggestion forScreenshot(const Item& item, const std::string& home, int64_t age) {
  if (age < 61)
    return fileInto(item, home, "Pictures/Screenshots/" + localYear(item.Mtime),
                    "File screenshots by year.", 0.55);
  return bin(
      "Screenshot from " + span(age) + " ago" + " \u2014 most are only useful for a few days.",
      0.6);
}

Suggestion forDocument(const Item& item, const std::string& home, const std::string& name) {
  const Patterns& p = patterns();
  for (size_t i = 0; i < kCategories.size(); ++i) {
    if (!RE2::PartialMatch(name, *p.categories[i])) continue;
    std::string dest(kCategories[i].dest);
    return fileInto(item, home, dest, "Looks like it belongs in " + baseName(dest) + ".", 0.7);
  }
  if (item.Root == "Downloads" && RE2::PartialMatch(name, p.copySuffix))
    return bin("Looks like a repeat download of the same document.", 0.5);
  if (item.Root == "Documents") return keep("Already in Documents.", 0.5);
  return fileInto(item, home, "Documents/" + localYear(item.Mtime),
                  "Move loose documents out of " + item.Root + ".", 0.5);
}

Suggestion forArchive(const Item& item, const std::string& home, int64_t age) {
  std::string u = unpackedFolder(item.Path);
  if (!u.empty() && isDirectory(u))
    return bin("Already unpacked into \u201c" + baseName(u) + "\u201d.", 0.85);
  if (item.Root == "Downloads" && age > 30)
    return bin("Downloaded archive from " + span(age) + " ago" + ".", 0.6);
  return fileInto(item, home, "Documents/Archives", "Keep archives together in one place.", 0.5);
}

Suggestion forInstaller(const Item& item, int64_t age) {
  if (item.Ext == "app")
    return bin("An app sitting in " + item.Root +
                   ". If you use it, move it to Applications; otherwise bin it.",
               0.6);
  if (age < 2) return keep("Fresh installer \u2014 keep it until you've installed it.", 0.5);
  return bin("Installer from " + span(age) + " ago" + " \u2014 once installed you don't need it.",
             0.85);
}

Suggestion forFolder(const Item& item, const std::string& home, const ProjectInfo& info,
                     int64_t now) {
  int64_t age = ageDays(info.LastChange, now);
  std::string head =
      "A folder of " + std::to_string(info.Files) + " files (" + humanBytes(info.Bytes) + ")";
  bool downloads = item.Root == "Downloads";
  if (downloads && age >= 31) return bin(head + ", untouched for " + span(age) + ".", 0.6);
  if (!downloads && age > 365)
    return fileInto(item, home, "Documents/Archive", head + ", untouched for " + span(age) + ".",
                    0.5);
  return keep(head + ", changed " + whenText(age) + ".", 0.4);
}

Suggestion forProject(const Item& item, const std::string& home, const ProjectInfo& info,
                      int64_t now) {
  int64_t age = ageDays(info.LastChange, now);
  if (age <= 365) return keep("Changed " + whenText(age) + " \u2014 still active.", 0.6);
  std::string reason = "Untouched for " + span(age) + ".";
  if (info.DepsBytes > kDepsMention)
    reason += " " + humanBytes(info.DepsBytes) + " of it is rebuildable dependencies.";
  return fileInto(item, home, "Projects/Archive", std::move(reason), 0.6);
}

Suggestion fallback(const Item& item, const std::string& name, int64_t age) {
  if (RE2::PartialMatch(name, patterns().generic))
    return bin("Generic name (\u201c" + name + "\u201d) \u2014 usually a throwaway.", 0.5);
  if (item.Size > kGiB && age >= 181)
    return bin(humanBytes(item.Size) + " and untouched for " + span(age) + ".", 0.5);
  return keep("Nothing suggests it's clutter.", 0.3);
}

}  // namespace

Suggestion Suggest(const std::vector<Item>& duplicates, const std::string& home, int64_t now,
                   const Item& item) {
  if (auto s = byDuplicates(duplicates, item)) return *s;

  const std::string name = baseName(item.Path);
  const int64_t age = ageDays(item.Mtime, now);
  const std::string_view k = item.Kind;

  if (k == kind::code)
    return fileInto(item, home, "Projects/Snippets",
                    "A loose code file \u2014 keep snippets together.", 0.45);
  if (k == kind::audio)
    return fileInto(item, home, "Music/Files", "Keep loose audio together.", 0.45);
  if (k == kind::photo) return forPhoto(item, home, name);
  if (k == kind::video) return forVideo(item, home, name, age);
  if (k == kind::screenshot) return forScreenshot(item, home, age);
  if (k == kind::document) return forDocument(item, home, name);
  if (k == kind::archive) return forArchive(item, home, age);
  if (k == kind::installer) return forInstaller(item, age);
  if (k == kind::folder && item.Project) return forFolder(item, home, *item.Project, now);
  if (k == kind::project && item.Project) return forProject(item, home, *item.Project, now);
  return fallback(item, name, age);
}

// The relative path by elements: the common leading elements are dropped, each remaining
// element of `home` becomes "..", then the rest of `path` follows.
std::string relHome(const std::string& path, const std::string& home) {
  std::string targ = cleanPath(path);
  std::string base = cleanPath(home);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  bool baseRooted = !base.empty() && base.front() == '/';
  bool targRooted = !targ.empty() && targ.front() == '/';
  if (baseRooted != targRooted) return path;

  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A home folder that climbs above the working folder ("../x") has no way back down.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return path;
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i)
      if (base[i] == '/') out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string DisplayFolder(const std::string& path, const std::string& home) {
  std::string d = dirName(path);
  if (!within(d, home)) return d;
  std::string r = relHome(d, home);
  if (r == ".") return "~";
  return "~/" + r;
}

std::string span(int64_t days) {
  if (days < 2) return "a day";
  if (days < 14) return std::to_string(days) + " days";
  if (days < 60) return std::to_string(days / 7) + " weeks";
  if (days < 730) return std::to_string(days / 30) + " months";
  return std::to_string(days / 365) + " years";
}

std::string humanBytes(int64_t bytes) {
  // printf rounds the exact binary value half to even, so 1.25 GB shows as "1.2 GB".
  char buf[64];
  if (bytes >= kGiB)
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / kGiB);
  else if (bytes >= kMiB)
    std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / kMiB);
  else if (bytes >= kKiB)
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / kKiB);
  else
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  return buf;
}

}  // namespace quillmoss
