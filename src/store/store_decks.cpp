// Decks and queue: the read side of the store that the phone and the dashboard sort from.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "store/store.h"
#include "util/text.h"

namespace quillmoss {
namespace {

struct DeckDef {
  std::string_view name;
  std::string_view where;
  // The deck is a few kinds, so items_status (status, kind) finds its rows directly. Every
  // other deck is better served by reading the table in order than by one random row
  // lookup per pending item through that index (or, for duplicates, by the hash index).
  bool byKind = false;
};

// The duplicate-hash set is narrowed first by the hash index alone (hashes held by two or
// more rows of any status) and only those rows are read for their status. The set is the
// same as "hashes held by two or more non-binned rows", because such a hash is always held
// by two or more rows; but the table is touched for a handful of real duplicates instead
// of every fingerprinted file.
constexpr std::string_view kDuplicatesWhere =
    "hash IS NOT NULL AND hash IN (SELECT hash FROM items WHERE hash IN ("
    "SELECT hash FROM items WHERE hash IS NOT NULL GROUP BY hash HAVING COUNT(*)>1) "
    "AND status<>'binned' GROUP BY hash HAVING COUNT(*)>1)";

// The same set for rows taken one at a time (the figures of a few changed rows): each row's
// hash looked up in the hash index.
constexpr std::string_view kDuplicateRowWhere =
    "hash IS NOT NULL AND (SELECT COUNT(*) FROM items AS o WHERE o.hash=items.hash AND "
    "o.status<>'binned')>1";

// In the order of deckList().
constexpr DeckDef kDecks[] = {
    {"new", "is_new=1"},
    {"all", "1=1"},
    {"screenshots", "kind='screenshot'", true},
    {"photos", "kind='photo'", true},
    {"documents", "kind='document'", true},
    {"downloads", "root='Downloads'"},
    {"desktop", "root='Desktop'"},
    {"folders", "kind='folder'", true},
    {"installers", "kind IN ('installer','archive')", true},
    {"media", "kind IN ('video','audio')", true},
    {"code", "kind IN ('project','code')", true},
    {"large", "size >= :large"},
    {"duplicates", kDuplicatesWhere},
};

struct SortDef {
  std::string_view name;
  std::string_view order;
};

constexpr SortDef kSorts[] = {
    {"smart", "is_new DESC, (root IN ('Desktop','Downloads')) DESC, mtime DESC"},
    {"newest", "mtime DESC"},
    {"oldest", "mtime ASC"},
    {"largest", "size DESC"},
};

const DeckDef* findDeck(std::string_view name) {
  for (const DeckDef& d : kDecks) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

constexpr std::string_view kNoCode = " AND kind NOT IN ('project','code')";

Error columnError(std::string_view name, std::string_view why) {
  return Error("scan item: column " + std::string(name) + ": " + std::string(why));
}

// A number, or a decimal text (SQLite lets an INTEGER column hold text). NULL and anything
// else make the row unreadable: a corrupt size must fail the read, not become a size of 0.
Result<int64_t> intColumn(const sql::Stmt& st, int col, std::string_view name) {
  switch (st.type(col)) {
    case SQLITE_INTEGER:
      return st.int64(col);
    case SQLITE_FLOAT: {
      double d = st.real(col);
      if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
      return columnError(name, "not an integer");
    }
    case SQLITE_NULL:
      return columnError(name, "converting NULL to int64 is unsupported");
    default: {
      std::string_view t = st.textView(col);
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size())
        return columnError(name, "not an integer");
      return v;
    }
  }
}

Result<std::string> textColumn(const sql::Stmt& st, int col, std::string_view name) {
  if (st.isNull(col)) return columnError(name, "converting NULL to string is unsupported");
  return st.text(col);
}

// The number of other non-binned items sharing the hash. Only a hint on the card, so a
// failure leaves it at 0 rather than failing the queue.
void fillDups(sql::Conn& c, Item& it) {
  if (!it.hash) return;
  auto st = c.prepare("SELECT COUNT(*)-1 FROM items WHERE hash=? AND status<>'binned'");
  if (!st) return;
  st->bindAll(*it.hash);
  auto row = st->step();
  if (row && *row) it.Dups = st->int64(0);
}

Result<std::vector<Item>> readItems(sql::Stmt& st) {
  std::vector<Item> out;
  for (;;) {
    auto more = st.step();
    if (!more) return more.error();
    if (!*more) break;
    auto it = scanItem(st);
    if (!it) return it.error();
    out.push_back(std::move(*it));
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& deckList() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const DeckDef& d : kDecks) v.push_back(d.name);
    return v;
  }();
  return names;
}

Result<std::string> deckWhere(std::string_view deck, int64_t large) {
  const DeckDef* d = findDeck(deck);
  if (!d) return Error("unknown deck " + quoteText(deck));
  std::string out(d->where);
  static constexpr std::string_view kLarge = ":large";
  const std::string threshold = std::to_string(large);
  for (size_t at = out.find(kLarge); at != std::string::npos;
       at = out.find(kLarge, at + threshold.size())) {
    out.replace(at, kLarge.size(), threshold);
  }
  return out;
}

std::string_view sortOrder(std::string_view sort) {
  for (const SortDef& s : kSorts) {
    if (s.name == sort) return s.order;
  }
  return kSorts[0].order;
}

Result<Item> scanItem(const sql::Stmt& st) {
  Item it;
  auto num = [&](int col, std::string_view name, int64_t& out) -> Result<> {
    auto v = intColumn(st, col, name);
    if (!v) return v.error();
    out = *v;
    return {};
  };
  auto str = [&](int col, std::string_view name, std::string& out) -> Result<> {
    auto v = textColumn(st, col, name);
    if (!v) return v.error();
    out = std::move(*v);
    return {};
  };
  int64_t isNew = 0, cloud = 0;
  for (Result<> r : {num(0, "id", it.ID), str(1, "path", it.Path), str(2, "root", it.Root),
                     str(3, "kind", it.Kind), num(4, "size", it.Size), num(5, "mtime", it.Mtime),
                     num(6, "first_seen", it.FirstSeen), num(7, "is_new", isNew),
                     num(8, "cloud", cloud), str(9, "status", it.Status)}) {
    if (!r) return r.error();
  }
  it.New = isNew == 1;
  it.Cloud = cloud == 1;
  if (!st.isNull(10)) {
    if (auto s = Suggestion::parse(st.textView(10))) it.AI = std::move(*s);
  }
  if (!st.isNull(11)) {
    if (auto p = ProjectInfo::parse(st.textView(11))) it.Project = std::move(*p);
  }
  if (!st.isNull(12)) it.hash = st.text(12);
  return it;
}

// The WHERE clause shared by a deck's queue and its order.
Result<std::string> deckFilter(std::string_view deck, int64_t large, bool includeCode) {
  auto where = deckWhere(deck, large);
  if (!where) return where.error();
  // "+status" is the same test, but keeps the planner off items_status.
  std::string sql = findDeck(deck)->byKind ? " FROM items WHERE status='pending'"
                                           : " FROM items WHERE +status='pending'";
  sql += " AND (";
  sql += *where;
  sql += ")";
  if (!includeCode) sql += kNoCode;
  return sql;
}

Result<std::vector<std::pair<int64_t, int64_t>>> Store::deckOrder(sql::Conn& c,
                                                                  std::string_view deck,
                                                                  std::string_view sort,
                                                                  int64_t large,
                                                                  bool includeCode) {
  auto filter = deckFilter(deck, large, includeCode);
  if (!filter) return filter.error();
  std::string sql = "SELECT id, snooze_until" + *filter + " ORDER BY ";
  sql += sortOrder(sort);
  sql += ", id";
  auto st = c.prepare(sql);
  if (!st) return st.error();
  std::vector<std::pair<int64_t, int64_t>> order;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) break;
    order.emplace_back(st->int64(0), st->int64(1));
  }
  return order;
}

Result<std::vector<Item>> Store::Queue(std::string_view deck, std::string_view sort,
                                       int64_t limit, const std::vector<int64_t>& exclude,
                                       int64_t large, bool includeCode, int64_t now) {
  if (auto where = deckWhere(deck, large); !where) return where.error();
  auto ids = queueIds(deck, sort, large, includeCode, now, limit, exclude);
  if (!ids) return ids.error();

  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  // Checked again row by row: a decision may have landed since the order was read.
  const std::string sql = std::string("SELECT ") + std::string(kItemColumns) +
                          " FROM items WHERE id=? AND status='pending' AND snooze_until<=?";
  std::vector<Item> items;
  for (int64_t id : *ids) {
    auto st = (*lease)->prepare(sql);
    if (!st) return st.error();
    st->bindAll(id, now);
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) continue;
    auto it = scanItem(*st);
    if (!it) return it.error();
    fillDups(**lease, *it);
    items.push_back(std::move(*it));
  }
  return items;
}

namespace {

// The counts of every deck, of the snoozed cards and the first time one of them comes back,
// in one statement: ?1 is the time. Of the rows in the JSON array ?2 when `someRows`.
Result<std::string> countSql(int64_t large, bool includeCode, bool someRows) {
  std::string sql = "SELECT ";
  for (const DeckDef& d : kDecks) {
    auto where = deckWhere(d.name, large);
    if (!where) return where.error();
    sql += "COUNT(*) FILTER (WHERE snooze_until<=?1 AND (";
    sql += someRows && d.where == kDuplicatesWhere ? std::string(kDuplicateRowWhere) : *where;
    sql += ")), ";
  }
  sql += "MIN(snooze_until) FILTER (WHERE snooze_until>?1), "
         "COUNT(*) FILTER (WHERE snooze_until>?1) FROM items ";
  // The whole table is read in order (NOT INDEXED): nearly every row is pending, and
  // reaching them through items_status would mean one random row lookup each, many times
  // slower than reading the pages in order. A few rows are looked up by id.
  sql += someRows ? "WHERE id IN (SELECT value FROM json_each(?2)) AND +status='pending'"
                  : "NOT INDEXED WHERE status='pending'";
  if (!includeCode) sql += kNoCode;
  return sql;
}

}  // namespace

Result<Store::Counted> Store::countDecks(sql::Conn& c, int64_t large, bool includeCode,
                                         int64_t now) {
  // One pass over the table instead of one per deck. A single statement also sees one state
  // of the table, so the decks always add up. The same pass finds when the next snoozed card
  // comes back, which is when these counts go stale, and how many are snoozed until then.
  auto sql = countSql(large, includeCode, false);
  if (!sql) return sql.error();
  auto st = c.prepare(*sql);
  if (!st) return st.error();
  st->bindAll(now);
  auto row = st->step();
  if (!row) return row.error();
  Counted out{{}, std::numeric_limits<int64_t>::max(), 0};
  const int n = static_cast<int>(std::size(kDecks));
  for (int i = 0; i < n; ++i) out.counts.emplace(kDecks[i].name, *row ? st->int64(i) : 0);
  if (*row && !st->isNull(n)) out.until = st->int64(n);
  if (*row) out.snoozed = st->int64(n + 1);
  return out;
}

Result<Store::Share> Store::measure(sql::Conn& c, const Change& ch) {
  Share out;
  if (ch.counts) {
    auto sql = countSql(ch.counts->large, ch.counts->includeCode, true);
    if (!sql) return sql.error();
    auto st = c.prepare(*sql);
    if (!st) return st.error();
    auto row = st->bindAll(ch.counts->from, ch.ids).step();
    if (!row) return row.error();
    const int n = static_cast<int>(std::size(kDecks));
    out.decks.assign(n, 0);
    if (*row) {
      for (int i = 0; i < n; ++i) out.decks[i] = st->int64(i);
      if (!st->isNull(n)) out.firstBack = st->int64(n);
      out.snoozed = st->int64(n + 1);
    }
  }
  if (ch.items) {
    auto got = countItemTotals(c, &ch.ids);
    if (!got) return got.error();
    out.items = *got;
  }
  return out;
}

Result<Item> Store::Get(int64_t id) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto st = (*lease)->prepare(
      "SELECT id, path, root, kind, size, mtime, first_seen, is_new, cloud, status, ai, project, "
      "hash FROM items WHERE id=?");
  if (!st) return st.error();
  st->bindAll(id);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error(Errc::not_found, "not found");
  auto it = scanItem(*st);
  if (!it) return it.error();
  fillDups(**lease, *it);
  return it;
}

Result<std::vector<Item>> Store::DupSiblings(int64_t id) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto st = (*lease)->prepare(
      "SELECT id, path, root, kind, size, mtime, first_seen, is_new, cloud, status, ai, project, "
      "hash FROM items WHERE hash=(SELECT hash FROM items WHERE id=?) AND id<>? AND hash IS NOT "
      "NULL AND status<>'binned' ORDER BY mtime");
  if (!st) return st.error();
  st->bindAll(id, id);
  return readItems(*st);
}

}  // namespace quillmoss
