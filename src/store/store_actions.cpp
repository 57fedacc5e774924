// Decisions and their undo, the daily ledger, the bin records and the totals.

#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "store/store.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

// readAction reads these columns by position, 0 to 8, so a change here needs the same change
// there. BinEntries spells out the same list with table prefixes, since its join with items makes
// a bare id ambiguous, and has to follow too.
constexpr std::string_view kActionColumns =
    "id,item_id,action,from_path,to_path,kind,size,at,COALESCE(ident,'')";

Action readAction(const sql::Stmt& st) {
  Action a;
  a.ID = st.int64(0);
  a.ItemID = st.int64(1);
  a.Action = st.text(2);
  a.FromPath = st.text(3);
  // to_path is NULL when Decide was given no new path, and comes back as an empty string. ident
  // gets the same treatment through COALESCE in the column list.
  a.ToPath = st.isNull(4) ? std::string() : st.text(4);
  a.Kind = st.text(5);
  a.Size = st.int64(6);
  a.At = st.int64(7);
  a.Ident = st.text(8);
  return a;
}

// The caller prepares and binds the statement with the columns in readAction's order. An error
// part-way returns the error alone and drops the rows read so far.
Result<std::vector<Action>> readActions(sql::Stmt& st) {
  std::vector<Action> out;
  for (;;) {
    auto more = st.step();
    if (!more) return more.error();
    if (!*more) return out;
    out.push_back(readAction(st));
  }
}

// Adds to the ledger row of the decision's local day, marking it for the next report.
Result<> addDaily(sql::Tx& tx, int64_t at, std::string_view action, std::string_view kind,
                  int64_t count, int64_t bytes) {
  // The conflict clause needs a unique key over day, action and kind. excluded holds the values
  // that could not be inserted, so a row at 3 given 1 becomes 4, and the -1 from Undo takes it
  // back to 3. A row that falls to zero stays and is marked dirty, so the correction is reported
  // as well.
  auto st = tx.prepare(
      "INSERT INTO daily(day,action,kind,count,bytes,dirty) VALUES(?,?,?,?,?,1) "
      "ON CONFLICT(day,action,kind) DO UPDATE SET count=count+excluded.count, "
      "bytes=bytes+excluded.bytes, dirty=1");
  if (!st) return st.error();
  if (auto r = st->bindAll(localDay(at), action, kind, count, bytes).exec(); !r) return r.error();
  return {};
}

// Takes the caller's transaction so that the move record disappears together with the decision or
// undo that completes it. An id of 0 means there is no record and succeeds without a query; an id
// that matches no row succeeds too.
Result<> dropMoveIn(sql::Tx& tx, int64_t id) {
  if (id == 0) return {};
  auto st = tx.prepare("DELETE FROM moves WHERE id=?");
  if (!st) return st.error();
  if (auto r = st->bindAll(id).exec(); !r) return r.error();
  return {};
}

// The calendar day before `day` (YYYY-MM-DD). Taken at noon, so that a day of 23 or 25 hours
// is still one step.
std::string dayBefore(const std::string& day) {
  std::tm t{};
  // Text that does not parse gives an empty string, which ends the loop in streak.
  if (std::sscanf(day.c_str(), "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3) return {};
  // std::tm counts years from 1900 and months from 0, while the day of the month starts at 1.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // This may give day 0, which mktime normalises into the month before: 2024-03-01 becomes day 0
  // of March and comes out as 2024-02-29.
  t.tm_mday -= 1;
  t.tm_hour = 12;
  // A negative value makes mktime work out for itself whether summer time applies on that date.
  t.tm_isdst = -1;
  std::time_t when = std::mktime(&t);
  return localDay(static_cast<int64_t>(when));
}

// Counts the unbroken run of days with decisions, walking backwards. Trouble with the database
// does not fail the totals: a failed prepare gives 0, and a failed step ends the reading with the
// days found so far.
int64_t streak(sql::Conn& c, int64_t now) {
  // Undone decisions leave ledger rows at zero, so a day whose decisions were all undone sums to 0
  // and must not carry the streak.
  auto st = c.prepare("SELECT day FROM daily GROUP BY day HAVING SUM(count)>0");
  if (!st) return 0;
  std::unordered_set<std::string> days;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    if (st->type(0) == SQLITE_TEXT) days.insert(st->text(0));
  }
  std::string day = localDay(now);
  // Today still counts as unbroken until it is over.
  if (!days.contains(day)) day = dayBefore(day);
  // With decisions on the 8th and 9th and none yet on the 10th, the walk starts at the 9th and
  // gives 2. Were the 9th empty too, it would give 0 at once.
  int64_t n = 0;
  while (!day.empty() && days.contains(day)) {
    ++n;
    day = dayBefore(day);
  }
  return n;
}

// The ledger's share of the totals: everything but the pending figures.
Result<Totals> countLedger(sql::Conn& c, int64_t now) {
  Totals t;
  // An aggregate without GROUP BY returns one row even from an empty table; its sums are then
  // NULL, which COALESCE turns into 0. The last column counts today's decisions of every action,
  // the others cover all days but a single action.
  auto st = c.prepare(
      "SELECT COALESCE(SUM(CASE WHEN action='kept' THEN count END),0), "
      "COALESCE(SUM(CASE WHEN action='binned' THEN count END),0), "
      "COALESCE(SUM(CASE WHEN action='binned' THEN bytes END),0), "
      "COALESCE(SUM(CASE WHEN action='filed' THEN count END),0), "
      "COALESCE(SUM(count) FILTER (WHERE day=?1),0) FROM daily");
  if (!st) return st.error();
  auto row = st->bindAll(localDay(now)).step();
  if (!row) return row.error();
  if (*row) {
    t.Kept = st->int64(0);
    t.Binned = st->int64(1);
    t.BinnedB = st->int64(2);
    t.Filed = st->int64(3);
    t.Today = st->int64(4);
  }
  t.Streak = streak(c, now);
  return t;
}

}  // namespace

Json Totals::toJson() const {
  Json j;
  j["pending"] = Pending;
  j["pending_bytes"] = PendingB;
  j["kept"] = Kept;
  j["binned"] = Binned;
  j["binned_bytes"] = BinnedB;
  j["filed"] = Filed;
  j["today"] = Today;
  j["new_pending"] = NewPending;
  j["streak"] = Streak;
  return j;
}

Json DailyRow::toJson() const {
  Json j;
  j["day"] = Day;
  j["action"] = Action;
  j["kind"] = Kind;
  j["count"] = Count;
  j["bytes"] = Bytes;
  return j;
}

// Records a decision in one transaction: the item's status and path, the action row that Undo
// works from, the ledger, and the removal of the move record. Each early return leaves before the
// commit. moveID is an id from noteMove, or 0 when there is no record to clear.
Result<> Store::Decide(std::string_view status, const std::string& newPath,
                       const std::string& dest, int64_t at, const Item& item, int64_t moveID,
                       std::string_view ident) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  // A new path equal to the present one is no move: the path update is skipped, though the action
  // row still stores it as to_path.
  const bool moved = !newPath.empty() && newPath != item.Path;
  auto ch = openChange(*tx, {item.ID}, moved ? std::vector<std::string>{newPath}
                                             : std::vector<std::string>{});
  if (!ch) return ch.error();
  ch->ledger = true;
  ch->orders.erase = item.ID;
  ch->orders.dropDuplicates = true;
  {
    // The status condition is the claim: a second decision on the same item changes no row and
    // ends as already_decided before anything reaches the ledger. size is set from the caller's
    // item so that the row agrees with the bytes booked below.
    auto st = tx->prepare(
        "UPDATE items SET status=?, decided_at=?, dest=?, size=? WHERE id=? AND "
        "status='pending'");
    if (!st) return st.error();
    st->bind(1, status).bind(2, at).bindNullIfEmpty(3, dest).bind(4, item.Size).bind(5, item.ID);
    auto changed = st->exec();
    if (!changed) return changed.error();
    if (*changed != 1) return Error(Errc::already_decided, "already decided");
  }
  if (moved) {
    // A row left behind at the new path (a file that stood there once) would break the
    // uniqueness of paths.
    auto del = tx->prepare("DELETE FROM items WHERE path=? AND id<>?");
    if (!del) return del.error();
    auto gone = del->bindAll(newPath, item.ID).exec();
    if (!gone) return gone.error();
    // Erasing item.ID from the orders does not cover another row deleted here, so all of them are
    // dropped.
    if (*gone > 0) ch->orders.dropAll = true;
    auto upd = tx->prepare("UPDATE items SET path=? WHERE id=?");
    if (!upd) return upd.error();
    if (auto r = upd->bindAll(newPath, item.ID).exec(); !r) return r.error();
  }
  {
    auto st = tx->prepare(
        "INSERT INTO actions(item_id,action,from_path,to_path,kind,size,at,ident) "
        "VALUES(?,?,?,?,?,?,?,?)");
    if (!st) return st.error();
    // from_path keeps the path from before the move; Undo puts the item back there.
    st->bind(1, item.ID).bind(2, status).bind(3, item.Path).bindNullIfEmpty(4, newPath);
    st->bind(5, item.Kind).bind(6, item.Size).bind(7, at).bindNullIfEmpty(8, ident);
    if (auto r = st->exec(); !r) return r.error();
  }
  // The status doubles as the ledger's action, so countLedger finds it only under the exact words
  // 'kept', 'binned' and 'filed'.
  if (auto r = addDaily(*tx, at, status, item.Kind, 1, item.Size); !r) return r;
  if (auto r = dropMoveIn(*tx, moveID); !r) return r;
  touches_.touch(item.ID);
  return commitChange(*tx, *ch);
}

// The newest action that can still be undone: undone ones and those set aside by MarkIrreversible
// are passed over. The order is by id, so a clock set back does not change which is last.
Result<Action> Store::LastAction() {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto st = (*lease)->prepare("SELECT " + std::string(kActionColumns) +
                              " FROM actions WHERE undone=0 AND stuck=0 ORDER BY id DESC LIMIT 1");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error(Errc::not_found, "not found");
  return readAction(*st);
}

// Unlike LastAction, this also finds actions marked stuck; only undone ones count as not found.
Result<Action> Store::ActionByID(int64_t id) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto st = (*lease)->prepare("SELECT " + std::string(kActionColumns) +
                              " FROM actions WHERE id=? AND undone=0");
  if (!st) return st.error();
  auto row = st->bindAll(id).step();
  if (!row) return row.error();
  if (!*row) return Error(Errc::not_found, "not found");
  return readAction(*st);
}

// Returns 0 both when the item has no standing action and when the database fails, so a caller
// cannot tell the two apart.
int64_t Store::LatestActionID(int64_t itemID) {
  auto lease = pool_->acquire();
  if (!lease) return 0;
  auto st = (*lease)->prepare("SELECT COALESCE(MAX(id),0) FROM actions WHERE item_id=? AND undone=0");
  if (!st) return 0;
  auto row = st->bindAll(itemID).step();
  return row && *row ? st->int64(0) : 0;
}

// Reverses Decide in the database only, from the values stored in the action: the old path, the
// kind, the size and the time. a should therefore come from the store unchanged.
Result<> Store::Undo(const Action& a, int64_t moveID) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  auto ch = openChange(*tx, {a.ItemID}, {a.FromPath});
  if (!ch) return ch.error();
  ch->ledger = true;
  // The item comes back into its decks at its place in their order.
  ch->orders.dropAll = true;
  {
    // The claim: of two undos of one action, only the one that turns it from standing to
    // undone goes on, so the ledger is never reversed twice.
    auto st = tx->prepare("UPDATE actions SET undone=1 WHERE id=? AND undone=0");
    if (!st) return st.error();
    auto claimed = st->bindAll(a.ID).exec();
    if (!claimed) return claimed.error();
    if (*claimed != 1) return Error(Errc::not_found, "already undone");
  }
  // Both statements take the path and then the id, so one loop binds them alike. The delete goes
  // first to free the path for the update. In the CASE, status is still the value from before the
  // update, although the same statement sets it to pending.
  for (const char* sql : {
           "DELETE FROM items WHERE path=? AND id<>?",
           // Copies were compared without the binned file, which may since have joined
           // a set of its own: it is compared again before it counts as a copy.
           "UPDATE items SET status='pending', decided_at=NULL, dest=NULL, path=?, "
           "hash=CASE WHEN status='binned' THEN NULL ELSE hash END WHERE id=?",
       }) {
    auto st = tx->prepare(sql);
    if (!st) return st.error();
    if (auto r = st->bindAll(a.FromPath, a.ItemID).exec(); !r) return r.error();
  }
  // The day of the decision, not of the undo: the ledger then nets out exactly.
  if (auto r = addDaily(*tx, a.At, a.Action, a.Kind, -1, -a.Size); !r) return r;
  if (auto r = dropMoveIn(*tx, moveID); !r) return r;
  touches_.touch(a.ItemID);
  return commitChange(*tx, *ch);
}

Result<> Store::MarkIrreversible(int64_t actionID) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  auto st = tx->prepare("UPDATE actions SET stuck=1 WHERE id=?");
  if (!st) return st.error();
  if (auto r = st->bindAll(actionID).exec(); !r) return r.error();
  return commitNeutral(*tx);
}

// Writes down a file move so that pendingMoves can list it until Decide, Undo or dropMove clears
// it. An ID of 0 adds a record; any other changes only the target and temporary path of that
// record. The returned id is what those calls need.
Result<int64_t> Store::noteMove(const PendingMove& m) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  int64_t id = m.ID;
  if (id == 0) {
    auto st = tx->prepare(
        "INSERT INTO moves(item_id,op,from_path,to_path,dest,action_id,ident,at,temp_path) "
        "VALUES(?,?,?,?,?,?,?,?,?)");
    if (!st) return st.error();
    st->bind(1, m.ItemID).bind(2, m.Op).bind(3, m.FromPath).bind(4, m.ToPath);
    st->bindNullIfEmpty(5, m.Dest).bind(6, m.ActionID).bind(7, m.Ident).bind(8, m.At);
    st->bindNullIfEmpty(9, m.Temp);
    if (auto r = st->exec(); !r) return r.error();
    // The row id belongs to the connection, so it is read from the one that did the insert, before
    // anything else is inserted there.
    id = sqlite3_last_insert_rowid(tx->conn().handle());
  } else {
    auto st = tx->prepare("UPDATE moves SET to_path=?, temp_path=? WHERE id=?");
    if (!st) return st.error();
    st->bind(1, m.ToPath).bindNullIfEmpty(2, m.Temp).bind(3, id);
    if (auto r = st->exec(); !r) return r.error();
  }
  if (auto r = commitNeutral(*tx); !r) return r.error();
  return id;
}

Result<std::vector<PendingMove>> Store::pendingMoves() {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  // The columns are read by position into PendingMove's fields, so both orders must match. The
  // NULLs that noteMove stores for an empty dest or temp_path become empty strings again.
  auto st = (*lease)->prepare(
      "SELECT id,item_id,op,from_path,to_path,COALESCE(dest,''),COALESCE(action_id,0),ident,at,"
      "COALESCE(temp_path,'') FROM moves ORDER BY id");
  if (!st) return st.error();
  std::vector<PendingMove> out;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) return out;
    out.push_back({st->int64(0), st->int64(1), st->text(2), st->text(3), st->text(4),
                   st->text(5), st->int64(6), st->text(7), st->int64(8), st->text(9)});
  }
}

Result<> Store::dropMove(int64_t id) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  if (auto r = dropMoveIn(*tx, id); !r) return r;
  return commitNeutral(*tx);
}

Result<> Store::Snooze(int64_t id, int64_t until) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  auto ch = openChange(*tx, {id});
  if (!ch) return ch.error();
  ch->orders.snooze = {id, until};
  // An item decided in the meantime is left as it is, and the call still succeeds.
  auto st = tx->prepare("UPDATE items SET snooze_until=? WHERE id=? AND status='pending'");
  if (!st) return st.error();
  if (auto r = st->bindAll(until, id).exec(); !r) return r.error();
  return commitChange(*tx, *ch);
}

// The suggestion is stored as JSON text and replaces an earlier one, whatever the item's status.
// An unknown id changes nothing and is no error.
Result<> Store::SetAI(int64_t id, const Suggestion& s) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  auto st = tx->prepare("UPDATE items SET ai=? WHERE id=?");
  if (!st) return st.error();
  if (auto r = st->bindAll(encodeJson(s.toJson()), id).exec(); !r) return r.error();
  return commitNeutral(*tx);
}

Result<std::vector<Action>> Store::BinEntries(int64_t limit) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  // An item is listed only while it is still binned and its latest standing action is the binning,
  // so it appears once at most, newest first. If action 5 binned it and a later standing action 9
  // did something else, action 5 is not listed.
  auto st = (*lease)->prepare(
      "SELECT a.id,a.item_id,a.action,a.from_path,a.to_path,a.kind,a.size,a.at,"
      "COALESCE(a.ident,'') FROM actions a "
      "JOIN items i ON i.id=a.item_id AND i.status='binned' "
      "WHERE a.undone=0 AND a.action='binned' "
      "AND a.id=(SELECT MAX(id) FROM actions WHERE item_id=a.item_id AND undone=0) "
      "ORDER BY a.id DESC LIMIT ?");
  if (!st) return st.error();
  st->bindAll(limit);
  return readActions(*st);
}

Result<> Store::ForgetBinned(const std::vector<int64_t>& ids) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  auto ch = openChange(*tx, ids);
  if (!ch) return ch.error();
  for (int64_t id : ids) {
    // Marking the actions undone takes them out of LastAction, ActionByID and BinEntries. The
    // ledger is left alone, because forgetting a binned file does not reverse the decision, and
    // its count and bytes stay in the totals.
    for (const char* sql : {"DELETE FROM items WHERE id=? AND status='binned'",
                            "UPDATE actions SET undone=1 WHERE item_id=?"}) {
      auto st = tx->prepare(sql);
      if (!st) return st.error();
      if (auto r = st->bindAll(id).exec(); !r) return r.error();
    }
  }
  return commitChange(*tx, *ch);
}

Result<Totals> Store::Totals(int64_t now) {
  // The ledger figures are kept per local day: today's count and the streak change at midnight
  // even when nothing is written.
  const std::string day = localDay(now);
  // Both parts from one state of the database, so that a decision is never half in them.
  std::optional<ItemTotals> items;
  std::optional<LedgerMemo> ledger;
  auto r = keptOrCounted(
      [&] {
        items = kept_.items;
        ledger.reset();
        if (kept_.ledger && kept_.ledger->day == day) ledger = kept_.ledger;
        return items && ledger;
      },
      [&](sql::Conn& c) -> Result<> {
        if (!items) {
          auto got = countItemTotals(c, nullptr);
          if (!got) return got.error();
          items = *got;
        }
        if (!ledger) {
          auto got = countLedger(c, now);
          if (!got) return got.error();
          ledger = LedgerMemo{day, *got};
        }
        return {};
      },
      [&] {
        kept_.items = items;
        kept_.ledger = ledger;
      });
  if (!r) return r.error();
  // Inside Store the plain name Totals means this method, so the type needs its namespace.
  // countLedger leaves the pending figures unset, and they are filled in from the item totals.
  quillmoss::Totals t = ledger->totals;
  t.Pending = items->pending;
  t.PendingB = items->pendingBytes;
  t.NewPending = items->fresh;
  return t;
}

// Gives at most 500 rows, oldest day first. The rest stay dirty and come up in a later call, once
// MarkReported has cleared these.
Result<std::vector<DailyRow>> Store::DirtyDaily() {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto st = (*lease)->prepare(
      "SELECT day,action,kind,count,bytes FROM daily WHERE dirty=1 ORDER BY day LIMIT 500");
  if (!st) return st.error();
  std::vector<DailyRow> out;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) return out;
    out.push_back({st->text(0), st->text(1), st->text(2), st->int64(3), st->int64(4)});
  }
}

Result<> Store::MarkReported(const std::vector<DailyRow>& rows) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  for (const DailyRow& r : rows) {
    // Matching count and bytes clears the mark only if the row is still as it was reported. If it
    // was read at 3 and a decision has since made it 4, nothing matches, and it stays dirty to be
    // reported again with the new figures.
    auto st = tx->prepare(
        "UPDATE daily SET dirty=0 WHERE day=? AND action=? AND kind=? AND count=? AND bytes=?");
    if (!st) return st.error();
    if (auto e = st->bindAll(r.Day, r.Action, r.Kind, r.Count, r.Bytes).exec(); !e) return e.error();
  }
  return commitNeutral(*tx);
}

}  // namespace quillmoss
