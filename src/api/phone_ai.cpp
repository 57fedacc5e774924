// POST /api/ai/{id}: the item described to the cloud service, its advice checked, stored
// with the item and returned.

#include "api/phone_api.h"
#include "preview/render.h"
#include "http/json_reply.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

constexpr size_t kSnippetBytes = 1500;
constexpr const char* kNotLinked =
    "Connect Quillmoss to a free account on your computer to use AI advice.";
constexpr const char* kUnavailable = "AI is unavailable right now.";

// The first `limit` bytes of `text`; the bytes of a character cut at the end each become
// U+FFFD, so that the result stays valid UTF-8.
std::string utf8Prefix(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  const size_t whole = validUtf8Prefix(std::string_view(text).substr(0, limit));
  std::string out(text, 0, whole);
  for (size_t i = whole; i < limit; ++i) out += "\xEF\xBF\xBD";
  return out;
}

AIRequest describe(PhoneContext& a, const Item& item) {
  AIRequest req;
  req.Name = item.Name;
  req.Kind = item.Kind;
  req.Ext = item.Ext;
  req.Size = item.Size;
  req.Modified = localDay(item.Mtime);
  req.FirstSeen = localDay(item.FirstSeen);
  req.Folder = item.Folder;
  req.Root = item.Root;
  req.Dups = item.Dups;
  req.Project = item.Project;
  req.OS = a.cloud.osName();
  if (item.Suggest)
    req.Rule = item.Suggest->Action + " " + item.Suggest->Dest + " — " + item.Suggest->Reason;
  if (a.cfg.Snapshot().Settings.AISnippets && IsTextLike(item.Ext)) {
    if (auto text = TextPreview(item.Path)) req.Snippet = utf8Prefix(*text, kSnippetBytes);
  }
  return req;
}

}  // namespace

void addAIRoute(Mux& m, PhoneContext& a) {
  m.handle("POST /api/ai/{id}", [&a](const http::Request& q, http::Response& r,
                                      const RouteParams& p) {
    Item item;
    if (!lookupItem(a, p, r, item)) return;
    if (a.cfg.Snapshot().DeviceToken.empty()) return jsonErr(r, 412, kNotLinked);
    decorate(a, item, a.nowUnix());
    auto advice = a.cloud.AISuggest(q.cancel, describe(a, item));
    if (!advice) {
      const Error& e = advice.error();
      if (e.is(Errc::cloud_api)) return jsonErr(r, e.status, apiErrorText(e));
      return jsonErr(r, 502, kUnavailable);
    }
    Suggestion s = std::move(*advice);
    s.Source = "ai";
    if (s.Action == "file" && !a.mover.ResolveDest(s.Dest)) {
      s.Action = "keep";
      s.Dest.clear();
    }
    (void)a.store.SetAI(item.ID, s);
    jsonOut(r, Json{{"ai", s.toJson()}});
  });
}

}  // namespace quillmoss
