// The phone routes that change things: sorting a card, undoing, and the bin. Each ties a
// move of the user's file to a record in the store, always the file first and the record
// second, so that a failure leaves the record describing where the file really is.

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "agent/agent.h"
#include "agent/mover.h"
#include "agent/moves.h"
#include "agent/phone_api.h"
#include "agent/suggest.h"
#include "platform/platform.h"
#include "util/json_reply.h"
#include "util/log.h"

namespace quillmoss {
namespace {

using P = const RouteParams&;

// A "later" card comes back after three days.
constexpr int64_t kSnoozeSeconds = 259'200;
constexpr int64_t kBinListLimit = 500;
constexpr int64_t kBinEmptyLimit = 100'000;

// Looked up without following links: a dangling link is still something to move.
bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The scan folders are the only part of the home folder the user handed over; a row that
// points elsewhere (a root removed from the settings since) must not be moved.
bool insideRoots(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots)
    if (within(path, root) && !within(root, path)) return true;
  return false;
}

// Moves the file of an action back, then reverses its record; on a failed move nothing is
// recorded, on a failed record the file stays back where it came from and the note of the
// move lets the next start write the record.
Result<> undoAction(Agent& a, const Action& act) {
  if (act.ToPath.empty()) return a.Store->Undo(act);
  MoveNote note(*a.Store, act.ItemID, "undo", act.ToPath, act.At, "", act.ID);
  if (auto r = a.Mover->Restore(act.ToPath, act.FromPath, note.hook()); !r) {
    note.drop();
    return r.error();
  }
  return a.Store->Undo(act, note.id());
}

// The record of a move just made; when it cannot be written the file goes back, and only
// when it cannot go back either does the note stay, for the next start to write the record.
Result<> record(Agent& a, MoveNote& note, const Item& item, const std::string& moved,
                std::string_view status, const std::string& dest, int64_t now) {
  auto rec = a.Store->Decide(status, moved, dest, now, item, note.id());
  if (!rec && a.Mover->Restore(moved, item.Path)) note.drop();
  return rec;
}

// One decision per item at a time. The phone may send the same card over the LAN and the
// relay at once; without this the loser sees the winner's file gone mid-move and either
// forgets the row (the card vanishes) or fails with a move error instead of "already
// sorted". Held from reading the item until its record is written.
class ItemLocks {
 public:
  class Held {
   public:
    Held(ItemLocks& l, int64_t id) : l_(l), id_(id) {}
    Held(const Held&) = delete;
    ~Held() {
      {
        std::lock_guard lk(l_.mu_);
        l_.busy_.erase(id_);
      }
      l_.freed_.notify_all();
    }

   private:
    ItemLocks& l_;
    int64_t id_;
  };
  std::unique_ptr<Held> lock(int64_t id) {
    std::unique_lock lk(mu_);
    freed_.wait(lk, [&] { return !busy_.contains(id); });
    busy_.insert(id);
    return std::make_unique<Held>(*this, id);
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::unordered_set<int64_t> busy_;
};

struct Decision {
  int64_t id = 0;
  std::string action;
  std::string dest;
};

// Carries out one decision; the error goes to the phone as the table of replies says.
Result<> carryOut(Agent& a, const Decision& d, Item& item, int64_t now, http::Response& r,
                  bool& replied) {
  if (d.action == "keep") return a.Store->Decide("kept", "", "", now, item);
  if (d.action == "later") return a.Store->Snooze(item.ID, now + kSnoozeSeconds);
  if (d.action == "bin") {
    MoveNote note(*a.Store, item.ID, "binned", item.Path, now);
    auto moved = a.Mover->ToBin(item.Path, note.hook());
    if (!moved) {
      note.drop();
      return moved.error();
    }
    return record(a, note, item, *moved, "binned", "", now);
  }
  if (d.action == "file") {
    std::string dest = d.dest;
    if (dest.empty()) {
      Item card = item;
      decorate(a, card, now);
      if (card.AI && card.AI->Action == "file")
        dest = card.AI->Dest;
      else if (card.Suggest && card.Suggest->Action == "file")
        dest = card.Suggest->Dest;
    }
    if (dest.empty()) {
      replied = true;
      jsonErr(r, 400, "choose a folder");
      return {};
    }
    MoveNote note(*a.Store, item.ID, "filed", item.Path, now, dest);
    auto moved = a.Mover->File(item.Path, dest, note.hook());
    if (!moved) {
      note.drop();
      return moved.error();
    }
    if (*moved == item.Path) return a.Store->Decide("filed", "", dest, now, item);
    return record(a, note, item, *moved, "filed", dest, now);
  }
  replied = true;
  jsonErr(r, 400, "unknown action");
  return {};
}

void decide(Agent& a, ItemLocks& locks, const http::Request& q, http::Response& r) {
  Decision d;
  auto body = readJSON(q);
  if (!body || !body->is_object()) return jsonErr(r, 400, "bad request");
  JsonFields f(*body, "decision");
  f.get("id", d.id).get("action", d.action).get("dest", d.dest);
  if (!f.result()) return jsonErr(r, 400, "bad request");

  auto held = locks.lock(d.id);
  auto got = a.Store->Get(d.id);
  if (!got) return jsonErr(r, 404, "not found");
  Item& item = *got;
  if (item.Status != "pending") return jsonErr(r, 409, "already sorted");
  if (!insideRoots(item.Path, a.Cfg.Snapshot().Settings.Roots))
    return jsonErr(r, 410, "outside the folders Quillmoss scans");
  if (!existsNoFollow(item.Path)) {
    (void)a.Store->Forget(item.ID);
    return jsonErr(r, 410, "the file isn't there any more");
  }

  bool replied = false;
  auto res = carryOut(a, d, item, a.nowUnix(), r, replied);
  if (replied) return;
  if (!res) {
    const Error& e = res.error();
    if (e.is(Errc::already_decided)) return jsonErr(r, 409, "already sorted");
    if (e.is(Errc::bad_destination)) return jsonErr(r, 400, kBadDestination);
    logf("decide {} {}: {}", d.id, d.action, e.message);
    return jsonErr(r, 500, "couldn't move the file: " + e.message);
  }
  jsonOut(r, Json{{"ok", true}});
}

void undo(Agent& a, http::Response& r) {
  auto last = a.Store->LastAction();
  if (!last) return jsonErr(r, 404, "nothing to undo");
  if (auto u = undoAction(a, *last); !u) return jsonErr(r, 409, u.error().message);
  Json j = Json::object();
  j["ok"] = true;
  if (auto item = a.Store->Get(last->ItemID)) {
    decorate(a, *item, a.nowUnix());
    j["item"] = item->toJson();
  }
  jsonOut(r, j);
}

void listBin(Agent& a, http::Response& r) {
  auto entries = a.Store->BinEntries(kBinListLimit);
  if (!entries) return jsonErr(r, 500, entries.error().message);
  Json items = Json::array();
  int64_t bytes = 0;
  for (const auto& e : *entries) {
    Json j = Json::object();
    j["id"] = e.ID;
    j["name"] = lastElement(e.FromPath);
    j["folder"] = DisplayFolder(e.FromPath, a.Cfg.Home);
    j["kind"] = e.Kind;
    j["size"] = e.Size;
    j["at"] = e.At;
    items.push_back(std::move(j));
    bytes += e.Size;
  }
  Json j = Json::object();
  j["items"] = std::move(items);
  j["bytes"] = bytes;
  jsonOut(r, j);
}

void restore(Agent& a, const http::Request& q, http::Response& r) {
  auto body = readJSON(q);
  if (!body || !body->is_object()) return jsonErr(r, 400, "bad request");
  int64_t id = 0;
  JsonFields f(*body, "restore");
  f.get("id", id);
  if (!f.result()) return jsonErr(r, 400, "bad request");
  auto act = a.Store->ActionByID(id);
  // Only the newest standing action of an item describes where its file is now; undoing
  // an older one would move a file that is no longer there.
  if (!act || act->Action != "binned" || a.Store->LatestActionID(act->ItemID) != act->ID)
    return jsonErr(r, 404, "not in the Bin");
  if (auto u = undoAction(a, *act); !u) return jsonErr(r, 409, u.error().message);
  jsonOut(r, Json{{"ok", true}});
}

void emptyBin(Agent& a, http::Response& r) {
  auto entries = a.Store->BinEntries(kBinEmptyLimit);
  if (!entries) return jsonErr(r, 500, entries.error().message);
  const std::string binDir = a.Cfg.BinDir();
  std::vector<std::string> paths;
  std::vector<int64_t> forget;
  int64_t bytes = 0;
  for (const auto& e : *entries) {
    // Only what lies in our own bin folder goes to the Trash: a record pointing anywhere
    // else would send a file of the user's that was never binned.
    if (e.ToPath.empty() || !within(e.ToPath, binDir)) continue;
    forget.push_back(e.ItemID);
    if (!existsNoFollow(e.ToPath)) continue;
    paths.push_back(e.ToPath);
    bytes += e.Size;
  }
  if (!paths.empty())
    if (auto t = a.platform.MoveToTrash(paths); !t) return jsonErr(r, 500, t.error().message);
  (void)a.Store->ForgetBinned(forget);
  Json j = Json::object();
  j["ok"] = true;
  j["count"] = static_cast<int64_t>(paths.size());
  j["bytes"] = bytes;
  jsonOut(r, j);
}

}  // namespace

void addDecisionRoutes(Mux& m, Agent& a) {
  auto locks = std::make_shared<ItemLocks>();
  m.handle("POST /api/decide",
           [&a, locks](const http::Request& q, http::Response& r, P) { decide(a, *locks, q, r); });
  m.handle("POST /api/undo", [&a](const http::Request&, http::Response& r, P) { undo(a, r); });
  m.handle("GET /api/bin", [&a](const http::Request&, http::Response& r, P) { listBin(a, r); });
  m.handle("POST /api/bin/restore",
           [&a](const http::Request& q, http::Response& r, P) { restore(a, q, r); });
  m.handle("POST /api/bin/empty",
           [&a](const http::Request&, http::Response& r, P) { emptyBin(a, r); });
}

}  // namespace quillmoss
