#pragma once
// The one handle on state.db. Holds no state but the connection pool; every operation is
// safe to call from any thread (the pool and SQLite's locking order them).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/item.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace quillmoss {

// What the walk could not see. Without it, "not found" would be taken for "gone": a moment
// of denied access or an unplugged drive would delete the user's "kept" decisions and bring
// every file back as new on the next scan.
struct SyncGuard {
  std::vector<std::string> roots{};       // the folders this walk was asked to cover
  std::vector<std::string> unreadable{};  // folders the walk could not list
  bool truncated = false;               // the walk stopped at its finding limit
};

// The part of the roots that the findings of a partial walk (of changed folders) cover:
// rows elsewhere are neither read nor changed. Paths are compared as the walk wrote them.
struct SyncScope {
  std::vector<std::string> folders{};    // the entries directly in these
  std::vector<std::string> trees{};      // everything at or below these
  std::vector<std::string> untouched{};  // but not these entries themselves
};

struct SyncCounts {
  int64_t found = 0;  // findings handed in
  int64_t added = 0;  // rows inserted: the scan's new items
  int64_t gone = 0;   // pending rows deleted
};

// Items whose rows a decision or an undo changed while a synchronisation was under way. The
// walk may have passed an item's folder before an undo brought its file back: the sync must
// not take the row for gone. Kept only while some synchronisation runs. Thread-safe.
class SyncTouches {
 public:
  // A synchronisation begins; returns the mark that its finish compares against.
  uint64_t begin();
  void end();
  // Records a change of the item's row (before the change commits).
  void touch(int64_t itemID);
  // An item whose file is moving for a decision, undo or restore whose record is not yet
  // written: its row must stay whatever the walk saw. Holds nest.
  void hold(int64_t itemID);
  void release(int64_t itemID);
  // The items changed after `mark`, and those held now.
  std::unordered_set<int64_t> since(uint64_t mark);

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
  int runs_ = 0;
  std::unordered_map<int64_t, uint64_t> items_;
  std::unordered_map<int64_t, int> held_;
};

// A sample taken of a finding while the walk was still running: its position among the
// findings of the run, and the size and modification time the file had when it was read.
struct WalkSample {
  size_t finding = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  // The sample's 32 hex digits, held in place: a large first scan keeps a few hundred
  // thousand of these until its inserts.
  std::array<char, 32> value{};
  std::string_view text() const { return {value.data(), value.size()}; }
};

// One synchronisation fed in batches while the walk is still running. Nothing is written
// before finish(): the database write lock is taken only there, so that decisions made on
// the phone during a long walk are not held up behind it. A run dropped without finish()
// changes nothing. Not thread-safe: one thread at a time; it holds one pooled connection
// until finish() or destruction, and must not outlive its Store.
class SyncRun {
 public:
  SyncRun(SyncRun&&) noexcept;
  SyncRun& operator=(SyncRun&&) noexcept;
  ~SyncRun();

  void add(std::vector<Found>&& batch);
  // How many findings have been added so far: the position the next one takes.
  size_t added() const;
  // Whether the finding's row already holds a sample taken at the finding's size and time,
  // by the rows read at the start of the run.
  bool hasSample(const Found& f) const;
  // Applies every batch in one transaction, with the same results as Sync of all findings
  // in the order they were added. A run finishes once; later calls fail.
  // `samples` (in any order) are written with the rows of their findings, each only while
  // the finding's size and time are those the file had when it was read.
  Result<SyncCounts> finish(const SyncGuard& guard = {}, std::span<const WalkSample> samples = {});

 private:
  friend class Store;
  struct State;
  explicit SyncRun(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One standing (not undone) row of `actions`.
struct Action {
  int64_t ID = 0;
  int64_t ItemID = 0;
  std::string Action;  // "kept", "binned" or "filed"
  std::string FromPath;
  std::string ToPath;  // "" for NULL
  std::string Kind;
  int64_t Size = 0;
  int64_t At = 0;  // Unix seconds
  // Who the file at ToPath was right after the move (fileIdent); "" when not known.
  std::string Ident;
};

// The figures shown on every screen and sent with the daily report.
struct Totals {
  int64_t Pending = 0;
  int64_t PendingB = 0;
  int64_t Kept = 0;
  int64_t Binned = 0;
  int64_t BinnedB = 0;
  int64_t Filed = 0;
  int64_t Today = 0;
  int64_t NewPending = 0;
  int64_t Streak = 0;

  Json toJson() const;
};

// One row of the daily ledger as reported to the cloud.
struct DailyRow {
  std::string Day;  // local calendar day, YYYY-MM-DD
  std::string Action;
  std::string Kind;
  int64_t Count = 0;
  int64_t Bytes = 0;

  Json toJson() const;
};

// Deck name to the number of cards in it, for every deck of deckList().
// A move of a user's file under way, noted before the file takes its new name and dropped
// by the commit of the record it belongs to: what a crash between the two leaves behind.
struct PendingMove {
  int64_t ID = 0;
  int64_t ItemID = 0;
  std::string Op;  // "binned", "filed" or "undo"
  std::string FromPath;
  std::string ToPath;
  std::string Dest;      // the destination asked for when filing
  int64_t ActionID = 0;  // the action an undo reverses
  std::string Ident;     // who the file was before the move (see files/journal.h)
  int64_t At = 0;        // the decision's time
  std::string Temp;      // the copy of a move across volumes while it is being written
};

using DeckCounts = std::map<std::string, int64_t, std::less<>>;

struct SnoozedCards {
  int64_t Count = 0;
  int64_t FirstBack = 0;  // Unix seconds; 0 when none
};

class Store {
 public:
  static constexpr int kMaxConnections = 4;

  // The value under `key`, or "" when absent or unreadable.
  std::string Meta(const std::string& key);
  Result<> SetMeta(const std::string& key, const std::string& value);
  // Meta parsed as a base-10 integer, 0 when absent or not a number.
  int64_t metaInt(const std::string& key);

  // Scan synchronisation. Findings are applied in list order; `startTime` becomes
  // first_seen of new rows; `markNew` says whether a baseline scan exists.
  Result<SyncCounts> Sync(const std::vector<Found>& findings, int64_t startTime, bool markNew,
                          const SyncGuard& guard = {});
  // With a scope, only the rows in it are read and may be deleted: the guard's roots and
  // truncation then play no part, its unreadable folders still do.
  Result<SyncRun> beginSync(int64_t startTime, bool markNew,
                            std::optional<SyncScope> scope = std::nullopt);
  // Stored measurements of project items by path; empty or partial on any failure.
  std::unordered_map<std::string, ProjectInfo> Projects();
  // Duplicates are found in two passes. Files whose size another file shares get a sampled
  // fingerprint (`sample`), which only says which files may be equal; files whose samples
  // meet are compared byte for byte, and each set of files found equal shares one value of
  // `hash`, so that equal hashes always mean equal content. `hash_mtime` is the mtime both
  // were taken at.
  //
  // The files that need a sample (no sample, or one taken at another mtime).
  Result<std::vector<Item>> HashCandidates(int64_t limit);
  // Stores the value of a set of equal files for one item, which also stops it being a
  // candidate.
  Result<> SetHash(int64_t id, const std::string& hash, int64_t mtime);
  struct HashUpdate {
    int64_t id;
    std::string hash;
    int64_t mtime;
  };
  // Candidates with only what reading them needs: a whole home folder's candidates at
  // once, in a fraction of the memory of full items.
  struct HashCandidate {
    int64_t id;
    std::string path;
    int64_t size;
    int64_t mtime;
    std::string sample;  // verification candidates only
    std::string hash;    // verification candidates only; empty while not compared
  };
  // Every candidate of HashCandidates.
  Result<std::vector<HashCandidate>> hashCandidateFiles();
  // The groups of files that share a current sample, outside the bin, with at least one file
  // not yet compared: smaller files first, each group's compared files first.
  Result<std::vector<HashCandidate>> verifyCandidateFiles();
  // Samples taken at `mtime`, in one transaction; each clears the item's `hash`.
  Result<> setSamples(const std::vector<HashUpdate>& updates);
  // Set values after a comparison, in one transaction; an item whose sample is no longer the
  // one taken at `mtime` is left alone.
  Result<> setHashes(const std::vector<HashUpdate>& updates);
  // Drops the item only while it is pending.
  Result<> Forget(int64_t id);

  // Decks: read-only, single statements, no transaction.
  Result<std::vector<Item>> Queue(std::string_view deck, std::string_view sort, int64_t limit,
                                  const std::vector<int64_t>& exclude, int64_t large,
                                  bool includeCode, int64_t now);
  Result<DeckCounts> Counts(int64_t large, bool includeCode, int64_t now);
  // The cards put off with "later" that these decks will show again: how many, and when the
  // first of them comes back (0 when there are none).
  Result<SnoozedCards> Snoozed(int64_t large, bool includeCode, int64_t now);
  // Errc::not_found when no row has this id; items of every status are found.
  Result<Item> Get(int64_t id);
  Result<std::vector<Item>> DupSiblings(int64_t id);

  // Decisions. `status` is "kept", "binned" or "filed"; `newPath` is where the mover put
  // the file ("" when it did not move); `dest` the destination asked for when filing.
  // The item's size is recorded as given (the caller reads it when the file moves).
  // Errc::already_decided when the item is no longer pending.
  // `moveID` names the pending move that the record completes; it is dropped with it.
  // `ident` is who the file at `newPath` is (fileIdent), for undo to recognise it.
  Result<> Decide(std::string_view status, const std::string& newPath, const std::string& dest,
                  int64_t at, const Item& item, int64_t moveID = 0, std::string_view ident = {});
  // The newest action that an undo may still take: standing and not found irreversible.
  // Errc::not_found when there is none.
  Result<quillmoss::Action> LastAction();
  Result<quillmoss::Action> ActionByID(int64_t id);
  // The newest standing action of the item; 0 when none (or on failure).
  int64_t LatestActionID(int64_t itemID);
  // Reverses the record of a decision (the file is the caller's to move back first). Only
  // one undo can reverse an action: Errc::not_found when it is no longer standing.
  Result<> Undo(const quillmoss::Action& a, int64_t moveID = 0);
  // The file of this action was found gone or replaced: it stays on record (and in the
  // bin listing) but LastAction passes over it from now on.
  Result<> MarkIrreversible(int64_t actionID);

  // While held, no synchronisation deletes the item's row (see SyncTouches::hold).
  void holdItem(int64_t id) { touches_.hold(id); }
  void releaseItem(int64_t id) { touches_.release(id); }

  // Pending moves: `noteMove` adds one (ID 0) or replaces its target; returns its ID.
  Result<int64_t> noteMove(const PendingMove& m);
  Result<std::vector<PendingMove>> pendingMoves();
  Result<> dropMove(int64_t id);
  // Hides a pending item from every deck until `until`; anything else is left alone.
  Result<> Snooze(int64_t id, int64_t until);
  Result<> SetAI(int64_t id, const Suggestion& s);

  // Bin and totals.
  Result<std::vector<quillmoss::Action>> BinEntries(int64_t limit);
  // Drops binned rows whose files left the bin, and makes their actions undone; all or nothing.
  Result<> ForgetBinned(const std::vector<int64_t>& ids);
  Result<quillmoss::Totals> Totals(int64_t now);
  // Count and bytes of binned items; zeros on failure.
  std::pair<int64_t, int64_t> BinTotals();
  Result<std::vector<DailyRow>> DirtyDaily();
  // Clears the dirty mark of each row still holding exactly the reported values.
  Result<> MarkReported(const std::vector<DailyRow>& rows);

  void Close();
  sql::Pool& pool() { return *pool_; }

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  friend class SyncRun;
  Store(std::unique_ptr<sql::Pool> p, std::unique_ptr<sql::Pool> writer,
        std::unique_ptr<sql::Pool> stats)
      : pool_(std::move(p)), writerPool_(std::move(writer)), statsPool_(std::move(stats)) {}

  std::unique_ptr<sql::Pool> pool_;  // reads
  // Every write of this store goes through its one connection, whose data version therefore
  // moves only with the commits of others (another process, or a connection of pool_).
  std::unique_ptr<sql::Pool> writerPool_;
  SyncTouches touches_;

  // Figures that every screen asks for far more often than anything changes: the deck
  // counts, the totals and the order of each deck. They are counted once and then kept
  // current through every commit of this store: a decision, an undo or a snooze changes a
  // few rows, and what those rows add to the figures is measured inside its transaction
  // before and after the change and applied at the commit; a change of many rows (a
  // synchronisation) drops them, and the next request counts again. Commits of anyone
  // else are seen by the data version of the writing connection, looked at when each write
  // transaction begins and when a figure is asked for while no write is under way.
  struct CountsMemo {
    int64_t large;
    bool includeCode;
    int64_t from;   // the time they were counted for; changes are measured at this time
    int64_t until;  // the first time after `from` at which a snoozed card comes back
    DeckCounts counts;
    int64_t snoozed;
  };
  // The totals read from the items; those of the ledger are counted separately, cheaply.
  struct ItemTotals {
    int64_t pending = 0, pendingBytes = 0, fresh = 0, binned = 0, binnedBytes = 0;
    void add(const ItemTotals& plus, const ItemTotals& minus) {
      pending += plus.pending - minus.pending;
      pendingBytes += plus.pendingBytes - minus.pendingBytes;
      fresh += plus.fresh - minus.fresh;
      binned += plus.binned - minus.binned;
      binnedBytes += plus.binnedBytes - minus.binnedBytes;
    }
  };
  // Of every row, or of the rows in the JSON array `ids`.
  static Result<ItemTotals> countItemTotals(sql::Conn& c, const std::string* ids);
  Result<ItemTotals> keptItemTotals();
  struct LedgerMemo {
    std::string day;  // today and the streak depend on the local day
    quillmoss::Totals totals;  // the ledger's fields only
  };
  // A deck's pending items in queue order, snoozed ones included with their snooze time,
  // so that neither the clock nor the phone's exclusions make the order stale.
  struct OrderMemo {
    std::string deck, sort;
    int64_t large;
    bool includeCode;
    std::vector<std::pair<int64_t, int64_t>> order;  // id, snooze_until
  };
  struct Kept {
    std::optional<CountsMemo> counts;
    std::optional<ItemTotals> items;
    std::optional<LedgerMemo> ledger;
    std::vector<OrderMemo> orders;
  };
  // What some rows add to the figures.
  struct Share {
    std::vector<int64_t> decks;  // cards showing at the counts' time, in deckList() order
    int64_t snoozed = 0;
    int64_t firstBack = std::numeric_limits<int64_t>::max();  // of those snoozed
    ItemTotals items;
  };
  // What a commit does to the kept orders of the decks.
  struct OrderEdit {
    int64_t erase = 0;                     // an item that is no longer pending
    std::optional<std::pair<int64_t, int64_t>> snooze;  // an item's new snooze time
    bool dropDuplicates = false;           // which files are copies may have changed
    bool dropAll = false;
  };
  // One transaction's change of a few rows: opened before the change, committed after it.
  struct Change {
    std::string ids;  // the rows whose share of the figures may change, as a JSON array
    std::optional<CountsMemo> counts;  // the kept counts' parameters when it was opened
    bool items = false;                // the item totals were kept when it was opened
    Share before;
    bool ledger = false;  // the transaction writes the ledger
    OrderEdit orders;
  };
  Result<Share> measure(sql::Conn& c, const Change& ch);
  // Opens a change of the rows `ids`, the rows at `paths` (which the change may delete) and
  // every row sharing a hash with them or holding one of `hashes` (which they may take).
  Result<Change> openChange(sql::Tx& tx, const std::vector<int64_t>& ids,
                            const std::vector<std::string>& paths = {},
                            const std::vector<std::string>& hashes = {});
  // Commits, applying what the change did to the kept figures.
  Result<> commitChange(sql::Tx& tx, Change& ch);
  // Writes fingerprints in one transaction.
  Result<> writeFingerprints(const char* sql, const std::vector<HashUpdate>& updates);
  // Commits a transaction that leaves every figure as it was.
  Result<> commitNeutral(sql::Tx& tx);
  // Commits a transaction of many changes: every kept figure is counted again.
  Result<> commitDropping(sql::Tx& tx);
  // A write transaction on the writing connection, begun with a look for commits of others
  // since the last one seen: from here to its commit, nobody else can commit.
  Result<sql::Tx> beginWrite();
  // Commits while no other commit of this process can land; `apply` runs after it.
  Result<> commitLocked(sql::Tx& tx, const std::function<void()>& apply);
  // Drops everything kept if anyone else has committed since the last look, `writer` being
  // the writing connection. Under figuresMu_.
  void seeOthersLocked(sql::Conn& writer);
  // The same, if the writing connection is free; if not, a write is under way, and its
  // transaction looks when it begins.
  void seeOthersIfIdleLocked();
  // What is kept, or else counted: `find` answers from what is kept (under figuresMu_, so
  // that no commit interleaves); when it cannot, `count` runs on the stats connection in a
  // read snapshot taken in step with the commits, and `keep` (under figuresMu_) keeps its
  // result only if nothing has committed since that snapshot.
  Result<> keptOrCounted(const std::function<bool()>& find,
                         const std::function<Result<>(sql::Conn&)>& count,
                         const std::function<void()>& keep);
  // Up to `limit` ids of the deck's cards showing at `now`, in queue order.
  Result<std::vector<int64_t>> queueIds(std::string_view deck, std::string_view sort,
                                        int64_t large, bool includeCode, int64_t now,
                                        int64_t limit, const std::vector<int64_t>& exclude);
  std::unique_ptr<sql::Pool> statsPool_;  // one connection: one count at a time
  std::mutex figuresMu_;
  Kept kept_;                           // under figuresMu_
  uint64_t epoch_ = 0;                  // under figuresMu_; rises with every commit
  int64_t writerVersion_ = -1;          // under figuresMu_; -1: never looked
  struct Counted {
    DeckCounts counts;
    int64_t until;    // the first time after `now` at which a snoozed card comes back
    int64_t snoozed;  // how many are snoozed at `now`
  };
  Result<Counted> countDecks(sql::Conn& c, int64_t large, bool includeCode, int64_t now);
  // The counts at `now`, counted again only when something they depend on has changed.
  Result<CountsMemo> keptCounts(int64_t large, bool includeCode, int64_t now);
  Result<std::vector<std::pair<int64_t, int64_t>>> deckOrder(sql::Conn& c, std::string_view deck,
                                                             std::string_view sort, int64_t large,
                                                             bool includeCode);
};

Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

// The deck names in their fixed order.
const std::vector<std::string_view>& deckList();
// The SQL condition of a deck with the large-file threshold written in; "unknown deck %q"
// for a name that is not a deck.
Result<std::string> deckWhere(std::string_view deck, int64_t large);
// The ORDER BY text of a sort; any other name is "smart".
std::string_view sortOrder(std::string_view sort);

// The columns every item query selects, in the order scanItem reads them.
inline constexpr std::string_view kItemColumns =
    "id, path, root, kind, size, mtime, first_seen, is_new, cloud, status, ai, project, hash";
// Reads the current row of a statement that selected kItemColumns.
Result<Item> scanItem(const sql::Stmt& st);

}  // namespace quillmoss
