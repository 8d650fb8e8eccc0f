#include "core/storage/postgres/pg_pool.h"

#include <utility>

#include "core/util/try.h"

namespace nerivo::pg {
namespace {

// Moves the stamp unless a statement of this transaction already did (see
// nerivo_touch_stamp in the schema); the stamp's value after this commit.
constexpr const char* kSqlBumpStamp = "SELECT nerivo_touch_stamp()";
constexpr const char* kSqlReadStamp = "SELECT generation FROM nerivo_change_stamp WHERE id = 1";

// BEGIN and the write lock in one round trip (one simple-protocol query; a
// failing BEGIN stops it before the lock).
const std::string& begin_locked() {
  static const std::string sql = std::string("BEGIN; ") + kSqlWriteLock;
  return sql;
}

// Moves the stamp as the last statement of a write transaction and commits,
// in one round trip; the stamp's value after the commit. A connection lost
// on the way leaves unknown whether the server committed: the caller must
// not retry, and says so.
Result<int64_t> bump_and_commit(Connection& conn) {
  const Params none;
  const Connection::Step steps[] = {{kSqlBumpStamp, &none}, {"COMMIT", nullptr}};
  NERIVO_ASSIGN_OR_RETURN(auto rows, conn.pipeline(steps));
  if (rows.front().count() != 1) return storage_error("the change stamp row is missing; the schema was not created");
  return rows.front().int64(0, 0);
}

CoreError lost_during_commit(const CoreError& error) {
  return CoreError::storage(
      "PostgreSQL: the connection was lost during COMMIT, so whether the write was stored is unknown: " +
      error.detail());
}

}  // namespace

class Pool::Lease {
 public:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  ~Lease() {
    if (conn_) pool_->give_back(std::move(conn_));
  }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

Result<std::unique_ptr<Pool>> Pool::open(std::string url, PoolOptions options) {
  if (options.max_connections == 0) options.max_connections = 1;
  std::unique_ptr<Pool> pool(new Pool(std::move(url), options));
  auto first = pool->acquire();
  if (!first) return fail(first.error());
  return pool;
}

Result<Pool::Lease> Pool::acquire() {
  {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !idle_.empty() || open_ < options_.max_connections; });
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;
  }
  auto conn = Connection::open(url_, options_.session);
  if (!conn) {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    available_.notify_one();
    return fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  // A connection left inside a transaction (a failed ROLLBACK) would make
  // the next user's statements part of it: it is closed instead.
  const bool usable = !conn->lost() && PQtransactionStatus(conn->get()) == PQTRANS_IDLE;
  {
    std::lock_guard lock(mutex_);
    if (usable) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  available_.notify_one();
}

void Pool::forget_idle() {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
    open_ -= dropped.size();
  }
  available_.notify_all();
}

Status Pool::read(const Body& body) {
  for (int attempt = 0;; ++attempt) {
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    Status st = body(**conn);
    if (st || !(*conn)->lost()) return st;
    losses_.fetch_add(1);
    forget_idle();
    if (attempt > 0) return st;
  }
}

Result<int64_t> Pool::write(const Body& body) {
  for (int attempt = 0;; ++attempt) {
    auto lease = acquire();
    if (!lease) return fail(lease.error());
    Connection& conn = **lease;
    Status st = conn.exec(begin_locked());
    if (st) st = body(conn);
    if (!st) {
      if (conn.lost()) {
        // The session ended before COMMIT was sent: the server rolled the
        // transaction back, nothing of it is stored.
        losses_.fetch_add(1);
        forget_idle();
        if (attempt == 0) continue;
        return fail(st.error());
      }
      (void)conn.exec("ROLLBACK");
      return fail(st.error());
    }
    auto generation = bump_and_commit(conn);
    if (!generation) {
      if (conn.lost()) {
        losses_.fetch_add(1);
        forget_idle();
        return fail(lost_during_commit(generation.error()));
      }
      (void)conn.exec("ROLLBACK");
      return fail(generation.error());
    }
    return *generation;
  }
}

// BEGIN and the write lock go with the transaction's first statement
// rather than in a round trip of their own. What a failing BEGIN would have
// shown, a session the server ended while idle, is looked for first; such
// a connection is dropped and a new one taken, once.
Result<std::unique_ptr<Pool::Held>> Pool::begin() {
  for (int attempt = 0;; ++attempt) {
    auto lease = acquire();
    if (!lease) return fail(lease.error());
    if (!(*lease)->alive()) {
      losses_.fetch_add(1);
      forget_idle();
      if (attempt == 0) continue;
      return storage_error("PostgreSQL: the connection was lost before the write transaction began");
    }
    (*lease)->defer("BEGIN");
    (*lease)->defer(kSqlWriteLock);
    std::unique_ptr<Held> held(new Held(this, std::move(lease->conn_)));
    return held;
  }
}

Pool::Held::~Held() {
  if (open_) rollback();
}

void Pool::Held::release() {
  open_ = false;
  if (conn_) pool_->give_back(std::move(conn_));
}

void Pool::Held::rollback() {
  if (!open_) return;
  // A transaction that sent nothing yet has nothing on the server to undo.
  const std::vector<std::string> unsent = conn_->take_deferred();
  if (!unsent.empty() && unsent.front() == "BEGIN") {
    release();
    return;
  }
  if (conn_->lost()) {
    pool_->losses_.fetch_add(1);
    pool_->forget_idle();
  } else {
    (void)conn_->exec("ROLLBACK");
  }
  release();
}

Result<int64_t> Pool::Held::commit() {
  if (!open_) return storage_error("the write transaction is already over");
  auto generation = bump_and_commit(*conn_);
  if (!generation) {
    if (conn_->lost()) {
      pool_->losses_.fetch_add(1);
      pool_->forget_idle();
      release();
      return fail(lost_during_commit(generation.error()));
    }
    rollback();
    return fail(generation.error());
  }
  release();
  return generation;
}

Result<int64_t> Pool::generation() {
  int64_t value = 0;
  Status st = read([&](Connection& conn) -> Status {
    auto rows = conn.run(kSqlReadStamp);
    if (!rows) return fail(rows.error());
    if (rows->count() != 1) return storage_error("the change stamp row is missing; the schema was not created");
    auto g = rows->int64(0, 0);
    if (!g) return fail(g.error());
    value = *g;
    return {};
  });
  if (!st) return fail(st.error());
  return value;
}

}  // namespace nerivo::pg
