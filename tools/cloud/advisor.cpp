/*
 * Turns a JSON request body into one piece of advice in two steps. parseAdviceRequest checks the
 * body and fills an AdviceRequest, with dates turned into Unix seconds and 0 for an unknown time;
 * advise then walks a fixed table of conditions and returns the answer of the first that holds, or
 * a low-confidence "keep". The conditions read the request directly or through small helpers that
 * search the file name or take an action and a folder out of the rule text. The table is built on
 * first use and not changed afterwards, so the answer depends on the request and the given time
 * alone.
 */
#include "cloud/advisor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "cloud/body.h"
#include "util/text.h"

namespace quillmoss::cloud {
namespace {

constexpr int64_t kDay = 86400;

// Finds substrings, not whole words, and lowercases the name alone, so the words passed in must be
// lower case already.
bool nameHasAny(const AdviceRequest& r, std::initializer_list<std::string_view> words) {
  std::string n = lowerAscii(r.name);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

// The rule text the agent sends reads "ACTION [DEST] — why"; the word before the first
// space is the action.
std::string ruleAction(const AdviceRequest& r) {
  std::string_view s = r.ruleSuggestion;
  size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) return "";
  s = s.substr(start);
  // With no space after the word, find gives npos and substr takes the whole rest, so "BIN" and "
  // Bin — old" both come out as "bin".
  return lowerAscii(s.substr(0, s.find(' ')));
}

// A destination must stay inside the home folder: relative, without "..".
bool safeDest(std::string_view d) {
  if (d.empty() || d.front() == '/' || d.front() == '~' || d.find('\\') != std::string_view::npos)
    return false;
  size_t pos = 0;
  while (pos <= d.size()) {
    size_t slash = d.find('/', pos);
    // Checks one part between slashes at a time: "a/../b" is refused at its second part, while
    // "a..b" passes because a part must equal ".." to fail.
    std::string_view part = d.substr(pos, slash == std::string_view::npos ? d.npos : slash - pos);
    if (part == ".." || part == ".") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Skips the action, cuts the reason off at the dash and drops closing slashes: "FILE
// Documents/Taxes/ — yearly" gives "Documents/Taxes".
std::string ruleDest(const AdviceRequest& r) {
  std::string_view s = r.ruleSuggestion;
  size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) return "";
  s = s.substr(start);
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return "";
  s = s.substr(sp + 1);
  s = s.substr(0, s.find(" — "));
  std::string d(trimSpace(s));
  while (!d.empty() && d.back() == '/') d.pop_back();
  // A refused folder comes back as "", just like an absent one, so the table's "file" rule passes
  // it over.
  return safeDest(d) ? d : "";
}

struct Rule {
  std::function<bool(const AdviceRequest&, int64_t now)> when;
  std::function<Advice(const AdviceRequest&)> then;
};

Advice fixed(std::string action, std::string dest, std::string reason, double confidence) {
  return Advice{std::move(action), std::move(dest), std::move(reason), confidence};
}

// First match wins: evidence from the file itself outranks the agent's own rule.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {[](auto& r, int64_t) { return r.duplicates > 0; },
       [](auto&) {
         return fixed("bin", "", "Another copy of this file is on your computer.", 0.9);
       }},
      {[](auto& r, int64_t) { return lowerAscii(r.kind) == "installer"; },
       [](auto&) {
         return fixed("bin", "", "Installers are not needed once the program is installed.", 0.85);
       }},
      {[](auto& r, int64_t now) {
         // An unknown time is 0 and would look decades old, hence the check on modified. The limit
         // is strict: an age of exactly 2592000 seconds does not match.
         return lowerAscii(r.kind) == "screenshot" && r.modified > 0 && now - r.modified > 30 * kDay;
       },
       [](auto&) { return fixed("bin", "", "This screenshot is more than a month old.", 0.7); }},
      {[](auto& r, int64_t) {
         return nameHasAny(r, {"invoice", "receipt", "rechnung"});
       },
       [](auto&) {
         return fixed("file", "Documents/Receipts", "This looks like a receipt or an invoice.",
                      0.8);
       }},
      {[](auto& r, int64_t) {
         // Comes after the receipt words, so "tax-invoice.pdf" goes to Documents/Receipts.
         return nameHasAny(r, {"tax", "steuer"});
       },
       [](auto&) {
         return fixed("file", "Documents/Taxes", "This looks like a tax document.", 0.8);
       }},
      {[](auto& r, int64_t) { return lowerAscii(r.kind) == "archive" && ruleAction(r) == "bin"; },
       [](auto&) {
         // Has to stand before the plain "bin" rule below, which would match the same requests and
         // hide this reason.
         return fixed("bin", "", "This archive has most likely been unpacked already.", 0.6);
       }},
      {[](auto& r, int64_t) { return ruleAction(r) == "bin"; },
       [](auto&) {
         return fixed("bin", "", "Your rules say this file is no longer needed.", 0.6);
       }},
      {[](auto& r, int64_t) { return ruleAction(r) == "file" && !ruleDest(r).empty(); },
       [](auto& r) {
         std::string d = ruleDest(r);
         return fixed("file", d, "Your rules say this file belongs in " + d + ".", 0.6);
       }},
      {[](auto& r, int64_t) { return ruleAction(r) == "keep"; },
       [](auto&) { return fixed("keep", "", "Your rules say this file is worth keeping.", 0.6); }},
  };
  return table;
}

// The agent sends calendar days ("2026-12-15", its own local day, perhaps with a time after
// it); Unix seconds are taken too. An empty text is an unknown time.
Result<int64_t> readTime(const JsonFields& f, std::string_view key) {
  const Json* v = f.member(key);
  if (!v || v->is_null()) return int64_t{0};
  if (v->is_number_integer()) return v->get<int64_t>();
  std::string bad = "\"" + std::string(key) + "\" must be a date (YYYY-MM-DD) or Unix seconds";
  if (!v->is_string()) return Error(bad);
  const std::string& t = v->get_ref<const std::string&>();
  if (t.empty()) return int64_t{0};
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // %c catches the character after the day: n is 3 when the text ends there and 4 when more
  // follows. "2026-12-15T08:34" passes with tail 'T', "2026-12-155" fails with tail '5'.
  int n = std::sscanf(t.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail);
  if (n < 3 || (n == 4 && tail != 'T' && tail != ' ')) return Error(bad);
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return Error(bad);
  // Midnight UTC of that day, whatever time followed it: "1970-01-02" gives 86400.
  return static_cast<int64_t>(
      std::chrono::sys_seconds(std::chrono::sys_days(ymd)).time_since_epoch().count());
}

}  // namespace

Result<AdviceRequest> parseAdviceRequest(const Json& body) {
  // first_seen, project and snippet are not in this list, so a body without them gets past this
  // check.
  if (auto r = requireKeys(body, {"name", "kind", "ext", "size", "modified", "folder", "root",
                                  "duplicates", "os", "rule_suggestion"});
      !r)
    return r.error();
  AdviceRequest a;
  JsonFields f(body, "AI request");
  f.get("name", a.name).get("kind", a.kind).get("ext", a.ext).get("size", a.size);
  f.get("folder", a.folder);
  f.get("root", a.root).get("duplicates", a.duplicates).get("os", a.os);
  f.get("rule_suggestion", a.ruleSuggestion).get("snippet", a.snippet);
  if (const Json* p = f.member("project"); p && !p->is_null() && !p->is_object())
    return Error("\"project\" must be an object");
  if (auto r = f.result(); !r) return r.error();
  auto modified = readTime(f, "modified");
  if (!modified) return modified.error();
  auto firstSeen = readTime(f, "first_seen");
  if (!firstSeen) return firstSeen.error();
  a.modified = *modified;
  a.firstSeen = *firstSeen;
  return a;
}

Advice advise(const AdviceRequest& req, int64_t now) {
  for (const auto& rule : rules()) {
    if (rule.when(req, now)) return rule.then(req);
  }
  return fixed("keep", "", "Nothing suggests this file is no longer needed.", 0.5);
}

}  // namespace quillmoss::cloud
