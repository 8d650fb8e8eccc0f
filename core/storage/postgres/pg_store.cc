// The PostgreSQL store's frame: opening, reads and writes on the pool,
// write transactions, the change stamp, the change logs and the counts.
#include "core/storage/postgres/pg_store.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/model/embedding_blob.h"
#include "core/model/memory_row.h"
#include "core/model/people_json.h"
#include "core/storage/full_text.h"
#include "core/storage/postgres/pg_schema.h"
#include "core/util/time.h"
#include "core/util/try.h"

namespace nerivo::pg {

// ---- Shared helpers ----

Result<RecordList> read_records(const Rows& rows, int first) {
  RecordList out;
  out.reserve(static_cast<size_t>(rows.count()));
  // Column c of kSelectRecord's 13 is read at first + c, so a query may put its own columns ahead
  // of the record's. A NULL passes as a default-constructed ColumnValue.
  auto column = [&](int r, int c) {
    if (rows.is_null(r, first + c)) return ColumnValue{};
    // The embedding is the only bytea column; every other one is text.
    return ColumnValue{c == 3 ? ColumnValue::Type::Blob : ColumnValue::Type::Text, rows.raw(r, first + c)};
  };
  for (int r = 0; r < rows.count(); ++r) {
    MemoryRowView view{column(r, 0), column(r, 1), column(r, 2),  column(r, 3),  column(r, 4),
                       column(r, 5), column(r, 6), column(r, 7),  column(r, 8),  column(r, 9),
                       column(r, 10), column(r, 11), column(r, 12)};
    auto record = decode_memory_row(view);
    // The first row that fails to decode ends the whole read with its error, and the records
    // already decoded are dropped.
    if (!record) return fail(record.error());
    out.push_back(std::make_shared<const MemoryRecord>(std::move(*record)));
  }
  return out;
}

Result<Uuid> uuid_at(const Rows& rows, int row, int column, std::string_view what) {
  // A NULL column reaches Uuid::parse as an empty view, so NULL and unparsable text take the same
  // error path.
  const std::string_view text = rows.is_null(row, column) ? std::string_view() : rows.raw(row, column);
  if (auto id = Uuid::parse(text)) return *id;
  return storage_error("invalid " + std::string(what) + ": " + Uuid::describe_parse_error(text));
}

std::string id_list(std::span<const Uuid> ids) {
  std::string out;
  // This is only a capacity hint: 37 covers the usual 36-character UUID text plus one comma. A
  // wrong guess costs a reallocation, not correctness.
  out.reserve(ids.size() * 37);
  for (const Uuid& id : ids) {
    // Commas go only between ids: {a, b} gives "a,b", and an empty span gives an empty string.
    if (!out.empty()) out += ',';
    out += id.to_string();
  }
  return out;
}

int64_t limit_param(uint64_t value) {
  // Clamps into bigint range. For example, 18446744073709551615 becomes 9223372036854775807, while
  // 100 passes unchanged.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

std::string timestamp_now() { return format_rfc3339(now_utc(), UtcSuffix::Numeric); }

// ---- Opening ----

PostgresStore::Shared::~Shared() {
  tokenizer.reset();  // before the connection it was taken from
  // tokenizer_db stays null when full_text_tokenizer never ran or its open failed.
  if (tokenizer_db != nullptr) sqlite3_close_v2(tokenizer_db);
}

// Each step returns early on error. The pool lives in `shared`, which is released with `store`, so
// a failed open leaves no connection behind.
Result<std::unique_ptr<Storage>> open_postgres_store(std::string_view url, PoolOptions options) {
  NERIVO_RETURN_IF_ERROR(check_url(url));
  auto shared = std::make_shared<PostgresStore::Shared>();
  NERIVO_ASSIGN_OR_RETURN(shared->pool, Pool::open(std::string(url), options));
  // The store's own handle has no held connection and depth 0. Each transaction makes a further
  // handle on the same Shared.
  auto store = std::make_unique<PostgresStore>(shared, nullptr, 0);
  NERIVO_RETURN_IF_ERROR(store->init());
  // The baseline for file_change_stamp is taken after the schema work. The first stamp is
  // therefore 0 unless the generation or the pool's losses move after opening.
  NERIVO_ASSIGN_OR_RETURN(shared->seen_generation, shared->pool->generation());
  shared->seen_losses = shared->pool->losses();
  return std::unique_ptr<Storage>(std::move(store));
}

Status PostgresStore::init() {
  // Goes through read, so on the store's own handle this leases a pooled connection; ensure_schema
  // does its own locking.
  return read([](Connection& conn) { return ensure_schema(conn); });
}

// ---- Reads, writes, transactions ----

Status PostgresStore::read(const Body& body) {
  // Without a held connection the pool leases one. Inside a transaction, a failure may come from a
  // deferred write flushed ahead of body's statement; that write is then undone alone so the
  // transaction can go on.
  if (held_ == nullptr) return shared_->pool->read(body);
  Status st = body(*held_);
  if (!st) undo_failed_deferred_write(*held_);
  return st;
}

void PostgresStore::defer_write(std::string sql, Params params) {
  // Three queued commands. If the write fails when flushed, its RELEASE never runs, which is what
  // undo_failed_deferred_write relies on.
  held_->defer("SAVEPOINT nerivo_op");
  held_->defer(std::move(sql), std::move(params));
  held_->defer("RELEASE SAVEPOINT nerivo_op");
}

// On a lost connection nothing is sent, since the whole transaction is gone.
void PostgresStore::undo_failed_deferred_write(Connection& conn) {
  // The write's savepoint is the newest: its RELEASE never ran.
  if (conn.failed_in_deferred() && !conn.lost())
    (void)conn.exec("ROLLBACK TO SAVEPOINT nerivo_op; RELEASE SAVEPOINT nerivo_op");
}

// The savepoint's commands ride with the body's first statement and with
// the next statement after it, so an operation inside a transaction costs
// the round trips of its own statements alone.
Status PostgresStore::savepoint(Connection& conn, const Body& body) {
  // The SAVEPOINT is only queued; it is sent with body's first statement. If body sends nothing,
  // the SAVEPOINT and RELEASE pair goes with the next statement.
  conn.defer("SAVEPOINT nerivo_op");
  Status st = body(conn);
  if (!st) {
    // Rolling back and releasing the savepoint keeps the outer transaction usable after this
    // failure.
    if (!conn.lost()) (void)conn.exec("ROLLBACK TO SAVEPOINT nerivo_op; RELEASE SAVEPOINT nerivo_op");
    return st;
  }
  conn.defer("RELEASE SAVEPOINT nerivo_op");
  return {};
}

Status PostgresStore::write(const Body& body) {
  // Inside a transaction the write becomes a savepoint, and the stamp is left to the outermost
  // commit.
  if (held_ != nullptr) return savepoint(*held_, body);
  // Pool::write runs body as its own transaction and returns the shared generation it committed.
  auto generation = shared_->pool->write(body);
  if (!generation) return fail(generation.error());
  note_own_commit(*generation);
  return {};
}

void PostgresStore::note_own_commit(int64_t generation) {
  // Our commit moved the shared stamp by one: when nothing else moved it
  // since we last looked, it is still "no foreign change". Otherwise leave
  // the mark, so the next look reports the other host's commit.
  std::lock_guard lock(shared_->stamp_mutex);
  // Example: seen 7 and our commit returns 8, so seen becomes 8 and the next file_change_stamp
  // reports nothing new. If it returns 9, another commit came between, so seen stays 7 and the
  // next look bumps the stamp.
  if (generation == shared_->seen_generation + 1) shared_->seen_generation = generation;
  // known_generation only grows; full_text_log_position keys its cached position on it.
  shared_->known_generation = std::max(shared_->known_generation, generation);
}

Result<uint64_t> PostgresStore::file_change_stamp() {
  // A transaction's handle does not query the pool; it returns the stamp as it stands, so the
  // stamp cannot move from within the transaction.
  if (held_ != nullptr) {
    std::lock_guard lock(shared_->stamp_mutex);
    return shared_->stamp;
  }
  // The generation and losses are read before taking the lock; stamp_mutex guards only Shared's
  // fields.
  NERIVO_ASSIGN_OR_RETURN(int64_t generation, shared_->pool->generation());
  const uint64_t losses = shared_->pool->losses();
  std::lock_guard lock(shared_->stamp_mutex);
  shared_->known_generation = std::max(shared_->known_generation, generation);
  // A lost connection may have hidden anything: counted as a change.
  if (generation != shared_->seen_generation || losses != shared_->seen_losses) {
    shared_->seen_generation = generation;
    shared_->seen_losses = losses;
    // There is one bump per look, however many foreign commits happened. Example: seen 5 and
    // generation 9 give stamp + 1 and seen 9.
    ++shared_->stamp;
  }
  return shared_->stamp;
}

// A write transaction: either the outermost one, owning the pooled connection, or a nested
// savepoint nerivo_tx_<depth> on that connection. store_ is a PostgresStore whose held_ is that
// connection, so operations through store() run under savepoints and deferred writes.
class PostgresStore::Transaction final : public WriteTransaction {
 public:
  // The outermost transaction, holding the pool's connection.
  Transaction(std::shared_ptr<Shared> shared, std::unique_ptr<Pool::Held> held)
      : held_(std::move(held)), conn_(&held_->connection()), store_(std::move(shared), conn_, 1) {}
  // A nested one: a savepoint on the outer transaction's connection.
  Transaction(std::shared_ptr<Shared> shared, Connection* conn, int depth)
      : conn_(conn), store_(std::move(shared), conn, depth), name_("nerivo_tx_" + std::to_string(depth)) {}

  // Ending without commit rolls back: the outer one's pooled transaction, or the nested one's
  // savepoint.
  ~Transaction() override {
    if (done_) return;
    if (held_) {
      held_->rollback();
    } else if (!conn_->lost()) {
      // What is still deferred was written inside this savepoint: undone
      // with it, it need not be sent.
      (void)conn_->take_deferred();
      (void)conn_->exec("ROLLBACK TO SAVEPOINT " + name_ + "; RELEASE SAVEPOINT " + name_);
    }
  }

  Storage& store() override { return store_; }

  Status commit() override {
    // done_ is set before trying, so even a failed commit leaves the destructor nothing to roll
    // back again.
    if (done_) return storage_error("the write transaction is already over");
    done_ = true;
    if (!held_) {
      // Releasing the savepoint folds its work into the outer transaction; only the outermost
      // commit moves the stamp.
      Status st = conn_->exec("RELEASE SAVEPOINT " + name_);
      // If RELEASE failed with the connection still up, the savepoint's work is undone so the
      // outer transaction can go on.
      if (!st && !conn_->lost()) (void)conn_->exec("ROLLBACK TO SAVEPOINT " + name_ + "; RELEASE SAVEPOINT " + name_);
      return st;
    }
    // held_->commit returns the committed generation, which is handled as in write().
    auto generation = held_->commit();
    if (!generation) return fail(generation.error());
    store_.note_own_commit(*generation);
    return {};
  }

 private:
  // Set only for the outermost transaction; a nested one borrows conn_ and owns nothing.
  std::unique_ptr<Pool::Held> held_;
  Connection* conn_;
  PostgresStore store_;
  // Empty for the outermost transaction, where no savepoint is made.
  std::string name_;
  bool done_ = false;
};

Result<std::unique_ptr<WriteTransaction>> PostgresStore::begin_write() {
  if (held_ != nullptr) {
    // Example: the store's handle has depth 0 and an outer transaction's handle depth 1, so a
    // transaction begun on the latter is savepoint nerivo_tx_2.
    const int depth = depth_ + 1;
    // The SAVEPOINT is sent at once, not queued. A failure may come from a deferred write flushed
    // with it, which is then undone alone.
    if (Status st = held_->exec("SAVEPOINT nerivo_tx_" + std::to_string(depth)); !st) {
      undo_failed_deferred_write(*held_);
      return fail(st.error());
    }
    // The nested transaction gets a raw connection it does not own, so the outer transaction must
    // outlive it.
    return std::unique_ptr<WriteTransaction>(new Transaction(shared_, held_, depth));
  }
  NERIVO_ASSIGN_OR_RETURN(auto held, shared_->pool->begin());
  return std::unique_ptr<WriteTransaction>(new Transaction(shared_, std::move(held)));
}

// ---- Counts ----

Result<StoreCounts> PostgresStore::table_counts() {
  StoreCounts counts;
  Status st = read([&](Connection& conn) -> Status {
    // Reset here because read may run body twice after a lost connection; the += below would
    // otherwise double the counts.
    counts = {};
    NERIVO_ASSIGN_OR_RETURN(auto tiers, conn.run("SELECT tier, count(*) FROM memories GROUP BY tier"));
    for (int r = 0; r < tiers.count(); ++r) {
      auto tier = parse_tier(tiers.raw(r, 0));
      NERIVO_ASSIGN_OR_RETURN(int64_t n, tiers.int64(r, 1));
      // A tier text that parse_tier does not know is left out of the counts.
      if (tier) counts.memories_by_tier[static_cast<size_t>(*tier)] += static_cast<uint64_t>(n);
    }
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT (SELECT count(*) FROM people), (SELECT count(*) FROM channel_identities), "
                            "(SELECT count(*) FROM beliefs), (SELECT count(*) FROM patterns), "
                            "(SELECT count(*) FROM links)"));
    // One row of five counts, in the same order as the subqueries above.
    uint64_t* fields[] = {&counts.people, &counts.identities, &counts.beliefs, &counts.patterns, &counts.links};
    for (int c = 0; c < 5; ++c) {
      NERIVO_ASSIGN_OR_RETURN(int64_t n, rows.int64(0, c));
      *fields[c] = static_cast<uint64_t>(n);
    }
    return {};
  });
  if (!st) return fail(st.error());
  return counts;
}

Result<uint64_t> PostgresStore::count_by_tier(MemoryTier tier) {
  uint64_t n = 0;
  Status st = read([&](Connection& conn) -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT count(*) FROM memories WHERE tier = $1",
                                                 Params().text(tier_text(tier))));
    NERIVO_ASSIGN_OR_RETURN(int64_t v, rows.int64(0, 0));
    n = static_cast<uint64_t>(v);
    return {};
  });
  if (!st) return fail(st.error());
  return n;
}


// ---- The change logs ----

namespace {

// Whether entries position+1 .. newest are all still in a log whose entries
// run from oldest to newest (0, 0: empty). A log behind the position is
// another database's.
bool reaches_back_to(uint64_t oldest, uint64_t newest, uint64_t position) {
  // Example, log 5..12: position 4 needs 5..12, all present; position 3 misses seq 4; position 12
  // needs nothing; position 13 lies beyond the newest. For an empty log, only position 0 is
  // complete.
  return newest == 0 ? position == 0 : position + 1 >= oldest && position <= newest;
}

struct Bounds {
  uint64_t oldest = 0, newest = 0;
};

Result<Bounds> log_bounds(Connection& conn, const char* sql) {
  NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run(sql));
  Bounds b;
  // min and max over an empty table give one row of NULLs, which stays 0, 0.
  if (rows.count() == 1 && !rows.is_null(0, 1)) {
    NERIVO_ASSIGN_OR_RETURN(int64_t oldest, rows.int64(0, 0));
    NERIVO_ASSIGN_OR_RETURN(int64_t newest, rows.int64(0, 1));
    b = {static_cast<uint64_t>(oldest), static_cast<uint64_t>(newest)};
  }
  return b;
}

constexpr const char* kSqlVectorBounds = "SELECT min(seq), max(seq) FROM vector_log";
constexpr const char* kSqlTextBounds = "SELECT min(seq), max(seq) FROM text_log";

}  // namespace

Result<uint64_t> PostgresStore::vector_log_position() {
  // An empty log reports 0.
  uint64_t newest = 0;
  Status st = read([&](Connection& conn) -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto b, log_bounds(conn, kSqlVectorBounds));
    newest = b.newest;
    return {};
  });
  if (!st) return fail(st.error());
  return newest;
}

Result<Storage::VectorChanges> PostgresStore::vector_changes_since(uint64_t position) {
  VectorChanges out;
  Status st = read([&](Connection& conn) -> Status {
    // The bounds and the changes come from one snapshot, so the returned position matches the
    // rows.
    return in_snapshot(conn, [&]() -> Status {
      // Reset because read may run the body again after a lost connection.
      out = {};
      NERIVO_ASSIGN_OR_RETURN(auto b, log_bounds(conn, kSqlVectorBounds));
      out.position = b.newest;
      out.complete = reaches_back_to(b.oldest, b.newest, position);
      // Incomplete means the caller must rebuild, and an equal position means nothing is new. In
      // either case no rows are read.
      if (!out.complete || position == b.newest) return {};
      // One row per id at its latest seq, in seq order. The LEFT JOIN leaves tier and embedding
      // NULL when the memory is gone.
      NERIVO_ASSIGN_OR_RETURN(
          auto rows, conn.run("SELECT l.id, m.tier, m.embedding_blob FROM "
                              "(SELECT id, max(seq) AS seq FROM vector_log WHERE seq > $1 GROUP BY id) l "
                              "LEFT JOIN memories m ON m.id = l.id ORDER BY l.seq",
                              Params().int64(limit_param(position))));
      for (int r = 0; r < rows.count(); ++r) {
        auto id = Uuid::parse(rows.raw(r, 0));
        if (!id) continue;  // not a memory this store could hold
        // With the memory row gone, tier stays nullopt and the embedding empty.
        VectorChange change{*id, std::nullopt, {}};
        if (!rows.is_null(r, 1)) {
          change.tier = parse_tier(rows.raw(r, 1));
          if (!change.tier) change.tier = MemoryTier::Archived;  // unreadable: not searched
        }
        if (!rows.is_null(r, 2)) change.embedding = decode_embedding_blob(rows.raw(r, 2));
        out.changes.push_back(std::move(change));
      }
      return {};
    });
  });
  if (!st) return fail(st.error());
  return out;
}

// Asked on every retrieve, right after file_change_stamp read the
// generation: while that stays, the position read under it is still the
// newest (a transaction's own handle always reads).
Result<uint64_t> PostgresStore::full_text_log_position() {
  std::optional<int64_t> generation;
  if (held_ == nullptr) {
    std::lock_guard lock(shared_->stamp_mutex);
    generation = shared_->known_generation;
    // Example: cached (8, 120) with known_generation 8 returns 120 without a query.
    if (shared_->text_log_position && shared_->text_log_position->first == *generation)
      return shared_->text_log_position->second;
  }
  uint64_t newest = 0;
  Status st = read([&](Connection& conn) -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto b, log_bounds(conn, kSqlTextBounds));
    newest = b.newest;
    return {};
  });
  if (!st) return fail(st.error());
  // generation stays empty on a transaction's handle, so what it reads is never cached.
  if (generation) {
    std::lock_guard lock(shared_->stamp_mutex);
    // Stored under the generation read before the query; if that moves, the next call finds a
    // different key and reads again.
    shared_->text_log_position.emplace(*generation, newest);
  }
  return newest;
}

Result<Storage::TextRows> PostgresStore::full_text_rows() {
  TextRows out;
  Status st = read([&](Connection& conn) -> Status {
    return in_snapshot(conn, [&]() -> Status {
      // Reset because read may run the body again after a lost connection.
      out = {};
      NERIVO_ASSIGN_OR_RETURN(auto b, log_bounds(conn, kSqlTextBounds));
      out.position = b.newest;
      // The index's rows in their tie-break order (the memories' rowids).
      NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT d.memory_id, m.content_json, d.seq FROM fts_docs d "
                                                  "JOIN memories m ON m.id = d.memory_id ORDER BY d.seq"));
      out.rows.reserve(static_cast<size_t>(rows.count()));
      for (int r = 0; r < rows.count(); ++r) {
        NERIVO_ASSIGN_OR_RETURN(int64_t order, rows.int64(r, 2));
        // An unparsable id is kept as an empty optional rather than failing the read.
        out.rows.push_back({Uuid::parse(rows.raw(r, 0)), fts_text_of_json(rows.raw(r, 1)), order});
      }
      return {};
    });
  });
  if (!st) return fail(st.error());
  return out;
}

Result<Storage::TextRows> PostgresStore::full_text_changes_since(uint64_t position) {
  TextRows out;
  Status st = read([&](Connection& conn) -> Status {
    return in_snapshot(conn, [&]() -> Status {
      out = {};
      NERIVO_ASSIGN_OR_RETURN(auto b, log_bounds(conn, kSqlTextBounds));
      out.position = b.newest;
      out.complete = reaches_back_to(b.oldest, b.newest, position);
      if (!out.complete || position == b.newest) return {};
      // m.id IS NOT NULL tells a stored memory from an erased one, and m.rowid gives its tie-break
      // order.
      NERIVO_ASSIGN_OR_RETURN(
          auto rows, conn.run("SELECT l.id, m.id IS NOT NULL, m.content_json, m.rowid FROM "
                              "(SELECT id, max(seq) AS seq FROM text_log WHERE seq > $1 GROUP BY id) l "
                              "LEFT JOIN memories m ON m.id = l.id ORDER BY l.seq",
                              Params().int64(limit_param(position))));
      for (int r = 0; r < rows.count(); ++r) {
        auto id = Uuid::parse(rows.raw(r, 0));
        // Unlike the vector log, an unreadable id marks the changes incomplete, so the caller
        // rebuilds rather than skipping a row.
        if (!id) {
          out.complete = false;
          return {};
        }
        TextRow change{*id, std::nullopt};
        NERIVO_ASSIGN_OR_RETURN(bool stored, rows.boolean(r, 1));
        if (stored) {
          // NULL content becomes empty text, not a deletion.
          change.text = rows.is_null(r, 2) ? std::string() : fts_text_of_json(rows.raw(r, 2));
          NERIVO_ASSIGN_OR_RETURN(change.order, rows.int64(r, 3));
        }
        out.rows.push_back(std::move(change));
      }
      return {};
    });
  });
  if (!st) return fail(st.error());
  return out;
}

std::shared_ptr<FtsTokenizer> PostgresStore::full_text_tokenizer() {
  std::lock_guard lock(shared_->tokenizer_mutex);
  if (!shared_->tokenizer) {
    // Opened once. If the open fails, whatever handle sqlite3_open_v2 set is closed and nullptr
    // returned, and the next call tries again.
    if (shared_->tokenizer_db == nullptr &&
        sqlite3_open_v2(":memory:", &shared_->tokenizer_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
            SQLITE_OK) {
      sqlite3_close_v2(shared_->tokenizer_db);
      shared_->tokenizer_db = nullptr;
      return nullptr;
    }
    shared_->tokenizer = FtsTokenizer::of(shared_->tokenizer_db);
  }
  return shared_->tokenizer;
}

// The server's own write-ahead log and freed pages are outside what a
// client can overwrite; VACUUM is the administrator's. Nothing to do here.
Status PostgresStore::scrub_log() { return {}; }

Status PostgresStore::in_snapshot(Connection& conn, const std::function<Status()>& body) {
  // Inside a transaction the held connection is already in one, so body runs as is.
  if (held_ != nullptr) return body();
  // A read-only REPEATABLE READ transaction gives all of body's statements one snapshot.
  NERIVO_RETURN_IF_ERROR(conn.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
  Status st = body();
  // COMMIT runs only after body succeeded. A failed body or COMMIT is rolled back unless the
  // connection is lost, leaving the connection outside any transaction.
  if (st) st = conn.exec("COMMIT");
  if (!st && !conn.lost()) (void)conn.exec("ROLLBACK");
  return st;
}

}  // namespace nerivo::pg
