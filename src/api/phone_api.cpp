/*
 * Serves the phone app's reading routes and holds the helpers its other routes share. A stored
 * item passes through lookupItem, which finds it and derives its name and extension, or through
 * decorate, which adds what a card shows, including the rule suggestion. Queue requests decorate
 * each card and then hand the deck to the thumbnail cache; image requests fall back to that cache
 * when the original is unsuitable. buildStatus also feeds the dashboard's state.
 */
#include "api/phone_api.h"

#include <unistd.h>

#include <charconv>

#include "domain/kinds.h"
#include "preview/render.h"
#include "domain/suggest.h"
#include "platform/platform.h"
#include "http/json_reply.h"
#include "util/paths.h"
#include "http/serve_content.h"

namespace quillmoss {
namespace {

constexpr int64_t kDefaultCards = 8;
constexpr int64_t kMaxCards = 30;
// A phone sends the ids it already holds; more than this is not a real deck, only work.
constexpr size_t kMaxExclude = 200;
// Larger originals would stall the phone; it gets the thumbnail instead.
constexpr int64_t kMaxFullImage = 26'214'400;

using P = const RouteParams&;

// A whole decimal 64-bit integer, nothing before or after it.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "12a" stops early and fails the end check, a number too large for 64 bits sets `ec`, and a
  // leading "+" or space is not accepted; "-5" is.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Derives both from the path. A folder named "site.js" must not pass for a script, so folders and
// projects lose their extension, and with it the image and text routes that go by it.
void nameAndExt(Item& item) {
  item.Name = baseName(item.Path);
  item.Ext = Ext(item.Name);
  if (item.Kind == kind::project || item.Kind == kind::folder) item.Ext.clear();
}

// A number out of range falls back to the default instead of being clamped: 30 gives 30 cards, but
// 31, 0 or "x" gives 8.
int64_t cardLimit(const std::optional<std::string>& n) {
  if (!n) return kDefaultCards;
  auto v = parseInt(*n);
  return v && *v >= 1 && *v <= kMaxCards ? *v : kDefaultCards;
}

// Entries that are not numbers are skipped without failing the request: "5,x,,9" gives 5 and 9.
// Only parsed ids count towards the limit, and the loop ends at the last comma-free piece.
// Repeated ids are kept.
std::vector<int64_t> excludedIDs(const std::optional<std::string>& list) {
  std::vector<int64_t> ids;
  if (!list) return ids;
  std::string_view rest = *list;
  while (ids.size() < kMaxExclude) {
    size_t comma = rest.find(',');
    if (auto v = parseInt(rest.substr(0, comma))) ids.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

// Serves a file from disk; a file that vanished after the checks gets a plain 404 without
// the caching headers, so the phone does not keep the failure.
void serveDiskFile(const http::Request& q, http::Response& r, const std::string& path,
                   std::string_view type, std::string_view cacheControl) {
  r.set("Cache-Control", cacheControl);
  if (!http::serveFile(q, r, path, type)) r.headers.erase("Cache-Control");
}

// Cached by the phone for a day, against an hour for a full image.
void serveThumb(PhoneContext& a, const http::Request& q, http::Response& r, const Item& item) {
  auto file = a.thumbs.Get(item);
  if (!file) return jsonErr(r, 404, std::string(kNoPreview));
  serveDiskFile(q, r, *file, "image/jpeg", "private, max-age=86400");
}

}  // namespace

// On false the reply is complete and `out` untouched, so a caller has to return at once. Any
// failure of the store's Get is answered as 404.
bool lookupItem(PhoneContext& a, const RouteParams& p, http::Response& r, Item& out) {
  auto id = parseInt(p.get("id"));
  if (!id) {
    jsonErr(r, 400, "bad id");
    return false;
  }
  auto it = a.store.Get(*id);
  if (!it) {
    jsonErr(r, 404, "not found");
    return false;
  }
  out = std::move(*it);
  nameAndExt(out);
  return true;
}

// PreviewKind and Suggest are given the item itself, so the name, extension and folder are filled
// in before them. `now` is passed in so that all cards of one deck are judged at the same moment.
void decorate(PhoneContext& a, Item& item, int64_t now) {
  const std::string& home = a.cfg.Home;
  nameAndExt(item);
  item.Folder = DisplayFolder(item.Path, home);
  item.Preview = std::string(PreviewKind(item));
  std::vector<Item> siblings;
  // Copies are looked up only when the item has some. If that fails, the suggestion is made
  // without them rather than the card being lost.
  if (item.Dups >= 1) {
    if (auto s = a.store.DupSiblings(item.ID)) siblings = std::move(*s);
    for (auto& s : siblings) {
      s.Name = baseName(s.Path);
      s.Folder = DisplayFolder(s.Path, home);
    }
  }
  item.Suggest = Suggest(siblings, home, now, item);
}

// One snapshot and one `now` serve all the reads, so totals, deck counts and snoozed cards are
// measured by the same settings and moment. The size threshold is stored in MB and passed in
// bytes: 100 becomes 104,857,600.
Result<Json> buildStatus(PhoneContext& a) {
  const Config snap = a.cfg.Snapshot();
  const int64_t now = a.nowUnix();
  auto totals = a.store.Totals(now);
  if (!totals) return totals.error();
  auto counts = a.store.Counts(snap.Settings.LargeMB * 1048576, snap.Settings.IncludeCode, now);
  if (!counts) return counts.error();
  auto snoozed = a.store.Snoozed(snap.Settings.LargeMB * 1048576, snap.Settings.IncludeCode, now);
  if (!snoozed) return snoozed.error();
  auto [binCount, binBytes] = a.store.BinTotals();
  // The phone keeps its Undo button for as long as there is a decision to take back, also
  // once a deck has run out of cards.
  auto last = a.store.LastAction();
  // Having nothing to undo is a normal state and shows as can_undo false; any other error fails
  // the whole status.
  if (!last && !last.error().is(Errc::not_found)) return last.error();

  Json decks = Json::array();
  for (auto d : deckList()) decks.push_back(d);
  Json countsJ = Json::object();
  for (const auto& [k, v] : *counts) countsJ[k] = v;

  Json j = Json::object();
  j["version"] = a.version;
  j["device"] = deviceName();
  j["os"] = a.platform.osName();
  j["totals"] = totals->toJson();
  j["counts"] = countsJ;
  j["decks"] = decks;
  // The progress values are loaded one by one while a scan may be running, so they can belong to
  // slightly different moments.
  j["scanning"] = a.progress.Running.load();
  j["scan_files"] = a.progress.Files.load();
  j["scan_root"] = a.progress.Root.load();
  j["last_scan"] = a.store.metaInt("last_scan");
  j["baseline"] = a.store.metaInt("baseline_at");
  j["linked"] = snap.Linked();
  j["relay"] = a.relayConnected.load();
  j["bin_bytes"] = binBytes;
  j["bin_count"] = binCount;
  j["ai_snippets"] = snap.Settings.AISnippets;
  j["snoozed"] = Json{{"count", snoozed->Count}, {"first_back", snoozed->FirstBack}};
  j["can_undo"] = last.ok();
  return j;
}

// The handlers keep a reference to `a`, which must outlive the router. Each call also creates its
// own item locks through addDecisionRoutes, so the LAN and the relay have to share one router: two
// routers would not see each other's locks, and the same card could be decided twice at once.
Mux phoneMux(PhoneContext& a) {
  Mux m;
  m.handle("GET /api/hello", [&a](const http::Request&, http::Response& r, P) {
    Json j = Json::object();
    j["mode"] = "lan";
    j["device"] = deviceName();
    j["version"] = a.version;
    jsonOut(r, j);
  });

  m.handle("GET /api/status", [&a](const http::Request&, http::Response& r, P) {
    auto s = buildStatus(a);
    if (!s) return jsonErr(r, 500, s.error().message);
    jsonOut(r, *s);
  });

  m.handle("GET /api/queue", [&a](const http::Request& q, http::Response& r, P) {
    const Config snap = a.cfg.Snapshot();
    std::string deck = q.queryParam("deck").value_or("");
    if (deck.empty()) deck = "all";
    const std::string sort = q.queryParam("sort").value_or("");
    const int64_t now = a.nowUnix();
    auto items = a.store.Queue(deck, sort, cardLimit(q.queryParam("n")),
                                excludedIDs(q.queryParam("exclude")),
                                snap.Settings.LargeMB * 1048576, snap.Settings.IncludeCode, now);
    if (!items) return jsonErr(r, 400, items.error().message);
    Json list = Json::array();
    for (auto& it : *items) {
      decorate(a, it, now);
      list.push_back(it.toJson());
    }
    // Comes after the loop, so the cache receives the items with their derived fields filled in.
    a.thumbs.Prefetch(*items);
    jsonOut(r, Json{{"items", std::move(list)}});
  });

  m.handle("GET /api/thumb/{id}", [&a](const http::Request& q, http::Response& r, P p) {
    Item item;
    if (!lookupItem(a, p, r, item)) return;
    serveThumb(a, q, r, item);
  });

  m.handle("GET /api/full/{id}", [&a](const http::Request& q, http::Response& r, P p) {
    Item item;
    if (!lookupItem(a, p, r, item)) return;
    auto type = ImageContentType(item.Ext);
    // The original is sent only while the item is pending, because sorting may have moved the file
    // away from this path. It must also be a known image type and under 26,214,400 bytes;
    // everything else gets the thumbnail.
    if (type && item.Size < kMaxFullImage && item.Status == "pending")
      return serveDiskFile(q, r, item.Path, *type, "private, max-age=3600");
    serveThumb(a, q, r, item);
  });

  m.handle("GET /api/text/{id}", [&a](const http::Request&, http::Response& r, P p) {
    Item item;
    if (!lookupItem(a, p, r, item)) return;
    if (!IsTextLike(item.Ext)) return jsonErr(r, 404, "no text preview");
    auto text = TextPreview(item.Path);
    if (!text) return jsonErr(r, 404, "no text preview");
    jsonOut(r, Json{{"text", std::move(*text)}});
  });

  m.handle("POST /api/rescan", [&a](const http::Request&, http::Response& r, P) {
    // The reply carries no result of the scan; the phone follows it through the scanning fields of
    // /api/status.
    a.startScan();
    jsonOut(r, Json{{"ok", true}});
  });

  addDecisionRoutes(m, a);
  addAIRoute(m, a);
  return m;
}

}  // namespace quillmoss
