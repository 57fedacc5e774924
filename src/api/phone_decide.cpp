// The phone routes that change things: sorting a card, undoing, and the bin. Each ties a
// move of the user's file to a record in the store, always the file first and the record
// second, so that a failure leaves the record describing where the file really is.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "util/paths.h"
#include "files/mover.h"
#include "files/journal.h"
#include "api/phone_api.h"
#include "domain/suggest.h"
#include "platform/platform.h"
#include "http/json_reply.h"
#include "util/log.h"

namespace quillmoss {
namespace {

using P = const RouteParams&;

// A "later" card comes back after three days.
constexpr int64_t kSnoozeSeconds = 259'200;
constexpr int64_t kBinListLimit = 500;
constexpr int64_t kBinEmptyLimit = 100'000;
// Entries checked and sent to the Trash together while their locks are held.
// Small, because a bin swipe or an undo waits for the batch under way.
constexpr size_t kEmptyBatch = 16;

// Looked up without following links: a dangling link is still something to move.
bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The scan folders are the only part of the home folder the user handed over; a row that
// points elsewhere (a root removed from the settings since) must not be moved.
bool insideRoots(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots)
    if (within(path, root) && !within(root, path)) return true;
  return false;
}

// One decision, undo, restore or emptying per item at a time. The phone may send the same
// card over the LAN and the relay at once; without this the loser sees the winner's file
// gone mid-move and either forgets the row (the card vanishes) or fails with a move error
// instead of "already sorted". An undo or a restore holds it from choosing its action until
// the record is written, so that two of them never move one file back twice; emptying holds
// it from its last look at an entry until the entry is forgotten.
// While an item is locked, the store also holds its row against a rescan that ends
// meanwhile: its file may be on the move, and a walk that missed it must not delete the row.
class ItemLocks {
 public:
  explicit ItemLocks(Store& s) : store_(s) {}
  class Held {
   public:
    Held(ItemLocks& l, int64_t id) : l_(l), id_(id) { l_.store_.holdItem(id_); }
    Held(const Held&) = delete;
    ~Held() {
      l_.store_.releaseItem(id_);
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
  Store& store_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::unordered_set<int64_t> busy_;
};

// What the routes that change things share.
struct Deciding {
  explicit Deciding(PhoneContext& agent) : a(agent), items(agent.store) {}
  PhoneContext& a;
  ItemLocks items;
  // One emptying at a time: a second one waits, then finds only what the first left.
  std::mutex emptying;
};

// Moves the file of an action back, then reverses its record; on a failed move nothing is
// recorded, on a failed record the file stays back where it came from and the note of the
// move lets the next start write the record. Errc::irreversible when the moved file is gone
// or another file has taken its place: moving "it" back would move nothing, or the wrong
// file. Called with the item's lock held.
Result<> undoAction(PhoneContext& a, const Action& act) {
  if (act.ToPath.empty()) return a.store.Undo(act);
  struct stat st {};
  if (::lstat(act.ToPath.c_str(), &st) != 0 && errno == ENOENT)
    return Error(Errc::irreversible, "the file isn't at " + act.ToPath + " any more");
  if (!act.Ident.empty() && !sameFileAs(act.Ident, act.ToPath))
    return Error(Errc::irreversible,
                 "the file at " + act.ToPath + " is not the one that was moved");
  MoveNote note(a.store, act.ItemID, "undo", act.ToPath, act.At, "", act.ID);
  if (auto r = a.mover.Restore(act.ToPath, act.FromPath, note.hook()); !r) {
    note.drop();
    return r.error();
  }
  return a.store.Undo(act, note.id());
}

// undoAction for a route: an action that can never be undone is set aside, so that the
// next undo reaches the decision before it.
Result<> undoOrSetAside(PhoneContext& a, const Action& act) {
  Result<> r = undoAction(a, act);
  if (!r && r.error().is(Errc::irreversible)) (void)a.store.MarkIrreversible(act.ID);
  return r;
}

// The record of a move just made; when it cannot be written the file goes back, and only
// when it cannot go back either does the note stay, for the next start to write the record.
Result<> record(PhoneContext& a, MoveNote& note, Item item, const std::string& moved,
                std::string_view status, const std::string& dest, int64_t now) {
  // The size as the file is now: it may have grown or shrunk since the scan measured it.
  Landing landed = landingOf(moved);
  if (landed.size) item.Size = *landed.size;
  auto rec = a.store.Decide(status, moved, dest, now, item, note.id(), landed.ident);
  if (!rec && a.mover.Restore(moved, item.Path)) note.drop();
  return rec;
}

struct Decision {
  int64_t id = 0;
  std::string action;
  std::string dest;
};

// Carries out one decision; the error goes to the phone as the table of replies says.
Result<> carryOut(PhoneContext& a, const Decision& d, Item& item, int64_t now, http::Response& r,
                  bool& replied) {
  if (d.action == "keep") return a.store.Decide("kept", "", "", now, item);
  if (d.action == "later") return a.store.Snooze(item.ID, now + kSnoozeSeconds);
  if (d.action == "bin") {
    MoveNote note(a.store, item.ID, "binned", item.Path, now);
    auto moved = a.mover.ToBin(item.Path, note.hook());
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
    MoveNote note(a.store, item.ID, "filed", item.Path, now, dest);
    auto moved = a.mover.File(item.Path, dest, note.hook());
    if (!moved) {
      note.drop();
      return moved.error();
    }
    if (*moved == item.Path) return a.store.Decide("filed", "", dest, now, item);
    return record(a, note, item, *moved, "filed", dest, now);
  }
  replied = true;
  jsonErr(r, 400, "unknown action");
  return {};
}

void decide(Deciding& s, const http::Request& q, http::Response& r) {
  PhoneContext& a = s.a;
  Decision d;
  auto body = readJSON(q);
  if (!body || !body->is_object()) return jsonErr(r, 400, "bad request");
  JsonFields f(*body, "decision");
  f.get("id", d.id).get("action", d.action).get("dest", d.dest);
  if (!f.result()) return jsonErr(r, 400, "bad request");

  auto held = s.items.lock(d.id);
  auto got = a.store.Get(d.id);
  if (!got) return jsonErr(r, 404, "not found");
  Item& item = *got;
  if (item.Status != "pending") return jsonErr(r, 409, "already sorted");
  if (!insideRoots(item.Path, a.cfg.Snapshot().Settings.Roots))
    return jsonErr(r, 410, "outside the folders Quillmoss scans");
  if (!existsNoFollow(item.Path)) {
    (void)a.store.Forget(item.ID);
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

void undo(Deciding& s, http::Response& r) {
  PhoneContext& a = s.a;
  for (;;) {
    auto last = a.store.LastAction();
    if (!last) return jsonErr(r, 404, "nothing to undo");
    auto held = s.items.lock(last->ItemID);
    // Another undo or a restore may have taken this action while we waited, or set it
    // aside; then the stack has moved on and so do we.
    auto still = a.store.LastAction();
    if (!still || still->ID != last->ID) continue;
    if (auto u = undoOrSetAside(a, *still); !u) return jsonErr(r, 409, u.error().message);
    Json j = Json::object();
    j["ok"] = true;
    if (auto item = a.store.Get(last->ItemID)) {
      decorate(a, *item, a.nowUnix());
      j["item"] = item->toJson();
    }
    return jsonOut(r, j);
  }
}

void listBin(PhoneContext& a, http::Response& r) {
  auto entries = a.store.BinEntries(kBinListLimit);
  if (!entries) return jsonErr(r, 500, entries.error().message);
  Json items = Json::array();
  int64_t bytes = 0;
  for (const auto& e : *entries) {
    Json j = Json::object();
    j["id"] = e.ID;
    j["name"] = baseName(e.FromPath);
    j["folder"] = DisplayFolder(e.FromPath, a.cfg.Home);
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

void restore(Deciding& s, const http::Request& q, http::Response& r) {
  PhoneContext& a = s.a;
  auto body = readJSON(q);
  if (!body || !body->is_object()) return jsonErr(r, 400, "bad request");
  int64_t id = 0;
  JsonFields f(*body, "restore");
  f.get("id", id);
  if (!f.result()) return jsonErr(r, 400, "bad request");
  auto first = a.store.ActionByID(id);
  if (!first) return jsonErr(r, 404, "not in the Bin");
  auto held = s.items.lock(first->ItemID);
  // Read again under the lock: an undo, restore or emptying may have just taken it. Only
  // the newest standing action of an item describes where its file is now; undoing an
  // older one would move a file that is no longer there.
  auto act = a.store.ActionByID(id);
  if (!act || act->Action != "binned" || a.store.LatestActionID(act->ItemID) != act->ID)
    return jsonErr(r, 404, "not in the Bin");
  if (auto u = undoOrSetAside(a, *act); !u) return jsonErr(r, 409, u.error().message);
  jsonOut(r, Json{{"ok", true}});
}

// Empties the bin into the Trash, a batch at a time. Right before it goes, each entry is
// looked at again under its item's lock and the mover's lock: still in the bin by its
// record, and the file at its bin path still the one that was binned. So a file restored
// meanwhile stays home, and a new file binned under a freed name is not sent along. Each
// file that reached the Trash is forgotten; each failure is named in the reply and leaves
// its entry as it was; the rest still go.
void emptyBin(Deciding& s, http::Response& r) {
  PhoneContext& a = s.a;
  std::lock_guard emptying(s.emptying);
  auto entries = a.store.BinEntries(kBinEmptyLimit);
  if (!entries) return jsonErr(r, 500, entries.error().message);
  const std::string binDir = a.cfg.BinDir();
  int64_t count = 0, bytes = 0;
  std::vector<std::string> failures;
  for (size_t first = 0; first < entries->size(); first += kEmptyBatch) {
    const size_t end = std::min(entries->size(), first + kEmptyBatch);
    std::vector<std::unique_ptr<ItemLocks::Held>> held;
    std::vector<const Action*> batch;
    for (size_t i = first; i < end; ++i) {
      const Action& e = (*entries)[i];
      // Only what lies in our own bin folder goes to the Trash: a record pointing anywhere
      // else would send a file of the user's that was never binned.
      if (e.ToPath.empty() || !within(e.ToPath, binDir)) continue;
      held.push_back(s.items.lock(e.ItemID));
      batch.push_back(&e);
    }
    std::vector<int64_t> forget;
    a.mover.exclusive([&] {
      std::vector<const Action*> going;
      std::vector<std::string> paths;
      for (const Action* e : batch) {
        if (a.store.LatestActionID(e->ItemID) != e->ID) continue;  // restored or gone
        // Deleted by hand, or put aside and another file put in its place: the binned
        // file has left the bin, so its record goes, and a file that is not ours stays.
        if (!existsNoFollow(e->ToPath) || (!e->Ident.empty() && !sameFileAs(e->Ident, e->ToPath))) {
          forget.push_back(e->ItemID);
          continue;
        }
        going.push_back(e);
        paths.push_back(e->ToPath);
      }
      if (paths.empty()) return;
      std::vector<Result<>> results = a.platform.MoveToTrash(paths);
      for (size_t i = 0; i < going.size(); ++i) {
        if (i < results.size() && !results[i]) {
          failures.push_back(baseName(paths[i]) + ": " + results[i].error().message);
          continue;
        }
        forget.push_back(going[i]->ItemID);
        ++count;
        bytes += going[i]->Size;
      }
    });
    // Files that reached the Trash and are still on record are found missing by the next
    // emptying and only forgotten then.
    if (auto f = a.store.ForgetBinned(forget); !f) logf("bin: {}", f.error().message);
  }
  Json j = Json::object();
  if (!failures.empty()) {
    std::string text = "couldn't move " + std::to_string(failures.size()) +
                       (failures.size() == 1 ? " file" : " files") + " to the Trash: ";
    for (size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
    logf("bin: {}", text);
    j["error"] = text;
    j["count"] = count;
    j["bytes"] = bytes;
    jsonOut(r, j);
    r.status = 500;
    return;
  }
  j["ok"] = true;
  j["count"] = count;
  j["bytes"] = bytes;
  jsonOut(r, j);
}

}  // namespace

void addDecisionRoutes(Mux& m, PhoneContext& a) {
  auto s = std::make_shared<Deciding>(a);
  m.handle("POST /api/decide",
           [s](const http::Request& q, http::Response& r, P) { decide(*s, q, r); });
  m.handle("POST /api/undo", [s](const http::Request&, http::Response& r, P) { undo(*s, r); });
  m.handle("GET /api/bin", [&a](const http::Request&, http::Response& r, P) { listBin(a, r); });
  m.handle("POST /api/bin/restore",
           [s](const http::Request& q, http::Response& r, P) { restore(*s, q, r); });
  m.handle("POST /api/bin/empty",
           [s](const http::Request&, http::Response& r, P) { emptyBin(*s, r); });
}

}  // namespace quillmoss
