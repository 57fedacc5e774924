// The kept figures (deck counts, totals, deck orders) and the commits that keep them current.

#include <algorithm>
#include <unordered_set>

#include "store/store.h"

namespace quillmoss {
namespace {

// A few decks are in use at a time; each order of a large deck costs megabytes.
constexpr size_t kKeptOrders = 4;

}  // namespace

// ---- commits ----

void Store::seeOthersLocked(sql::Conn& writer) {
  const auto got = sql::dataVersion(writer);
  const int64_t version = got ? *got : -1;
  if (version < 0 || version != writerVersion_) {
    kept_ = Kept{};
    // A count under way may have read the table before that commit.
    ++epoch_;
  }
  writerVersion_ = version;
}

void Store::seeOthersIfIdleLocked() {
  if (auto writer = writerPool_->tryAcquire()) seeOthersLocked(**writer);
}

Result<sql::Tx> Store::beginWrite() {
  // One busy time-out in all, for the writing connection and then for the lock: writes
  // queued behind a lock held elsewhere must not each wait out the time-out in turn.
  const auto until = std::chrono::steady_clock::now() + sql::kBusyTimeout;
  auto lease = writerPool_->acquireWithin(sql::kBusyTimeout);
  if (!lease) return lease.error();
  auto tx = sql::Tx::begin(std::move(*lease), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  until - std::chrono::steady_clock::now()));
  if (!tx) return tx.error();
  std::lock_guard lk(figuresMu_);
  seeOthersLocked(tx->conn());
  return tx;
}

Result<> Store::commitLocked(sql::Tx& tx, const std::function<void()>& apply) {
  std::lock_guard lk(figuresMu_);
  auto r = tx.commit();
  // A count taken on either side of a commit that changes no figure gives the same figures,
  // so only the others stop counts under way from being kept.
  if (!r) {
    kept_ = Kept{};
    ++epoch_;
  } else if (apply) {
    apply();
    ++epoch_;
  }
  return r;
}

Result<> Store::commitNeutral(sql::Tx& tx) { return commitLocked(tx, nullptr); }

Result<> Store::commitDropping(sql::Tx& tx) {
  return commitLocked(tx, [this] { kept_ = Kept{}; });
}

Result<Store::Change> Store::openChange(sql::Tx& tx, const std::vector<int64_t>& ids,
                                        const std::vector<std::string>& paths,
                                        const std::vector<std::string>& hashes) {
  Change ch;
  {
    std::lock_guard lk(figuresMu_);
    ch.counts = kept_.counts;
    ch.items = kept_.items.has_value();
  }
  if (!ch.counts && !ch.items) return ch;
  // Whether a file is a copy depends on the other files holding its hash: all of them are
  // measured with it.
  auto st = tx.prepare(
      "WITH seed(id) AS (SELECT value FROM json_each(?1) UNION "
      "SELECT id FROM items WHERE path IN (SELECT value FROM json_each(?2))) "
      "SELECT id FROM seed UNION SELECT id FROM items WHERE hash IN ("
      "SELECT hash FROM items WHERE id IN seed AND hash IS NOT NULL "
      "UNION SELECT value FROM json_each(?3))");
  if (!st) return st.error();
  st->bindAll(encodeJson(Json(ids)), encodeJson(Json(paths)), encodeJson(Json(hashes)));
  std::vector<int64_t> affected;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) break;
    affected.push_back(st->int64(0));
  }
  ch.ids = encodeJson(Json(affected));
  auto before = measure(tx.conn(), ch);
  if (!before) return before.error();
  ch.before = std::move(*before);
  return ch;
}

Result<> Store::commitChange(sql::Tx& tx, Change& ch) {
  Share after;
  if (ch.counts || ch.items) {
    auto got = measure(tx.conn(), ch);
    if (!got) return got.error();
    after = std::move(*got);
  }
  return commitLocked(tx, [&] {
    const auto& k = kept_.counts;
    // When the card that comes back first no longer waits, which one does is not known
    // without a count.
    if (ch.counts && k && k->large == ch.counts->large &&
        k->includeCode == ch.counts->includeCode && k->from == ch.counts->from &&
        (ch.before.firstBack != k->until || after.firstBack == k->until)) {
      CountsMemo& m = *kept_.counts;
      const auto& names = deckList();
      for (size_t i = 0; i < names.size(); ++i) {
        auto at = m.counts.find(names[i]);
        if (at != m.counts.end()) at->second += after.decks[i] - ch.before.decks[i];
      }
      m.snoozed += after.snoozed - ch.before.snoozed;
      m.until = std::min(m.until, after.firstBack);
    } else {
      kept_.counts.reset();
    }
    if (ch.items && kept_.items) {
      kept_.items->add(after.items, ch.before.items);
    } else {
      kept_.items.reset();
    }
    if (ch.ledger) kept_.ledger.reset();
    auto& orders = kept_.orders;
    if (ch.orders.dropAll) orders.clear();
    if (ch.orders.dropDuplicates) {
      std::erase_if(orders, [](const OrderMemo& m) { return m.deck == "duplicates"; });
    }
    for (OrderMemo& m : orders) {
      if (ch.orders.erase != 0) {
        std::erase_if(m.order, [&](const auto& e) { return e.first == ch.orders.erase; });
      }
      if (ch.orders.snooze) {
        for (auto& e : m.order) {
          if (e.first == ch.orders.snooze->first) e.second = ch.orders.snooze->second;
        }
      }
    }
  });
}

// ---- reading what is kept ----

Result<> Store::keptOrCounted(const std::function<bool()>& find,
                              const std::function<Result<>(sql::Conn&)>& count,
                              const std::function<void()>& keep) {
  {
    std::lock_guard lk(figuresMu_);
    seeOthersIfIdleLocked();
    if (find()) return {};
  }
  // One count at a time: the others wait for it and then find it kept.
  auto lease = statsPool_->acquire();
  if (!lease) return lease.error();
  sql::Conn& c = **lease;
  uint64_t epoch = 0;
  {
    std::lock_guard lk(figuresMu_);
    seeOthersIfIdleLocked();
    if (find()) return {};
    epoch = epoch_;
    // The snapshot is taken here, between two commits, so that `epoch` names exactly the
    // commits it holds.
    if (auto r = c.execScript("BEGIN"); !r) return r;
    auto st = c.prepare("SELECT 1 FROM sqlite_master LIMIT 1");
    if (!st) {
      (void)c.execScript("ROLLBACK");
      return st.error();
    }
    if (auto row = st->step(); !row) {
      (void)c.execScript("ROLLBACK");
      return row.error();
    }
  }
  auto counted = count(c);
  (void)c.execScript("COMMIT");
  if (!counted) return counted;
  std::lock_guard lk(figuresMu_);
  if (epoch_ == epoch) keep();
  return {};
}

Result<Store::CountsMemo> Store::keptCounts(int64_t large, bool includeCode, int64_t now) {
  CountsMemo out;
  auto r = keptOrCounted(
      [&] {
        const auto& m = kept_.counts;
        if (!m || m->large != large || m->includeCode != includeCode || now < m->from ||
            now >= m->until)
          return false;
        out = *m;
        return true;
      },
      [&](sql::Conn& c) -> Result<> {
        auto counted = countDecks(c, large, includeCode, now);
        if (!counted) return counted.error();
        out = CountsMemo{large,   includeCode, now, counted->until, std::move(counted->counts),
                         counted->snoozed};
        return {};
      },
      [&] { kept_.counts = out; });
  if (!r) return r.error();
  return out;
}

Result<Store::ItemTotals> Store::countItemTotals(sql::Conn& c, const std::string* ids) {
  std::string sql =
      "SELECT COUNT(*) FILTER (WHERE status='pending'), "
      "COALESCE(SUM(size) FILTER (WHERE status='pending'),0), "
      "COUNT(*) FILTER (WHERE status='pending' AND is_new=1), "
      "COUNT(*) FILTER (WHERE status='binned'), "
      "COALESCE(SUM(size) FILTER (WHERE status='binned'),0) FROM items ";
  sql += ids ? "WHERE id IN (SELECT value FROM json_each(?1))" : "NOT INDEXED";
  auto st = c.prepare(sql);
  if (!st) return st.error();
  if (ids) st->bindAll(*ids);
  auto row = st->step();
  if (!row) return row.error();
  ItemTotals t;
  if (*row) t = {st->int64(0), st->int64(1), st->int64(2), st->int64(3), st->int64(4)};
  return t;
}

Result<Store::ItemTotals> Store::keptItemTotals() {
  ItemTotals out;
  auto r = keptOrCounted(
      [&] {
        if (kept_.items) out = *kept_.items;
        return kept_.items.has_value();
      },
      [&](sql::Conn& c) -> Result<> {
        auto got = countItemTotals(c, nullptr);
        if (!got) return got.error();
        out = *got;
        return {};
      },
      [&] { kept_.items = out; });
  if (!r) return r.error();
  return out;
}

std::pair<int64_t, int64_t> Store::BinTotals() {
  auto t = keptItemTotals();
  if (!t) return {0, 0};
  return {t->binned, t->binnedBytes};
}

Result<DeckCounts> Store::Counts(int64_t large, bool includeCode, int64_t now) {
  auto kept = keptCounts(large, includeCode, now);
  if (!kept) return kept.error();
  return std::move(kept->counts);
}

Result<SnoozedCards> Store::Snoozed(int64_t large, bool includeCode, int64_t now) {
  auto kept = keptCounts(large, includeCode, now);
  if (!kept) return kept.error();
  SnoozedCards out;
  out.Count = kept->snoozed;
  if (kept->snoozed > 0) out.FirstBack = kept->until;
  return out;
}

Result<std::vector<int64_t>> Store::queueIds(std::string_view deck, std::string_view sort,
                                             int64_t large, bool includeCode, int64_t now,
                                             int64_t limit, const std::vector<int64_t>& exclude) {
  const std::unordered_set<int64_t> skip(exclude.begin(), exclude.end());
  std::vector<int64_t> ids;
  auto walk = [&](const std::vector<std::pair<int64_t, int64_t>>& order) {
    ids.clear();
    for (const auto& [id, snoozed] : order) {
      if (static_cast<int64_t>(ids.size()) >= limit) break;
      if (snoozed <= now && !skip.count(id)) ids.push_back(id);
    }
  };
  auto matches = [&](const OrderMemo& m) {
    return m.deck == deck && m.sort == sortOrder(sort) && m.large == large &&
           m.includeCode == includeCode;
  };
  // Sorting a whole deck costs a pass over the table; the order is kept, and each request
  // only walks it.
  std::vector<std::pair<int64_t, int64_t>> fresh;
  auto r = keptOrCounted(
      [&] {
        auto m = std::find_if(kept_.orders.begin(), kept_.orders.end(), matches);
        if (m == kept_.orders.end()) return false;
        walk(m->order);
        return true;
      },
      [&](sql::Conn& c) -> Result<> {
        auto got = deckOrder(c, deck, sort, large, includeCode);
        if (!got) return got.error();
        fresh = std::move(*got);
        walk(fresh);
        return {};
      },
      [&] {
        if (kept_.orders.size() >= kKeptOrders) kept_.orders.erase(kept_.orders.begin());
        kept_.orders.push_back({std::string(deck), std::string(sortOrder(sort)), large,
                                includeCode, std::move(fresh)});
      });
  if (!r) return r.error();
  return ids;
}

}  // namespace quillmoss
