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

// Moves the stamp as the last statement of a write transaction and returns
// its value after the commit.
Result<int64_t> bump_stamp(Connection& conn) {
  NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run(kSqlBumpStamp));
  if (rows.count() != 1) return storage_error("the change stamp row is missing; the schema was not created");
  return rows.int64(0, 0);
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
    int64_t generation = 0;
    Status st = conn.exec(begin_locked());
    if (st) st = body(conn);
    if (st) {
      if (auto g = bump_stamp(conn); g) {
        generation = *g;
      } else {
        st = fail(g.error());
      }
    }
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
    if (auto commit = conn.exec("COMMIT"); !commit) {
      if (conn.lost()) {
        losses_.fetch_add(1);
        forget_idle();
        return fail(CoreError::storage(
            "PostgreSQL: the connection was lost during COMMIT, so whether the write was stored is unknown: " +
            commit.error().detail()));
      }
      return fail(commit.error());
    }
    return generation;
  }
}

Result<std::unique_ptr<Pool::Held>> Pool::begin() {
  for (int attempt = 0;; ++attempt) {
    auto lease = acquire();
    if (!lease) return fail(lease.error());
    Status st = (*lease)->exec(begin_locked());
    if (st) {
      std::unique_ptr<Held> held(new Held(this, std::move(lease->conn_)));
      return held;
    }
    if ((*lease)->lost()) {
      // Nothing was done yet: starting again on a new connection is safe.
      losses_.fetch_add(1);
      forget_idle();
      if (attempt == 0) continue;
    } else {
      (void)(*lease)->exec("ROLLBACK");
    }
    return fail(st.error());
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
  auto generation = bump_stamp(*conn_);
  if (!generation) {
    rollback();
    return fail(generation.error());
  }
  if (auto done = conn_->exec("COMMIT"); !done) {
    if (conn_->lost()) {
      pool_->losses_.fetch_add(1);
      pool_->forget_idle();
      release();
      return fail(CoreError::storage(
          "PostgreSQL: the connection was lost during COMMIT, so whether the write was stored is unknown: " +
          done.error().detail()));
    }
    rollback();
    return fail(done.error());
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
