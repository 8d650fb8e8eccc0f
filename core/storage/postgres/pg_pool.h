// The connections of one open store, and the two ways work runs on them.
//
// A server restart or an ended session shows up as a lost connection on the
// next statement. The pool then drops its idle connections (they are gone
// too) and runs the work once more on a new one, where that cannot store
// anything twice: a read, or a write transaction that failed before its
// COMMIT was sent (the server rolled it back with the session). A connection
// lost while its COMMIT was in flight is an error: the server may or may not
// have committed, and retrying could store the write twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/storage/postgres/pg_connection.h"
#include "core/util/error.h"

namespace nerivo::pg {

struct PoolOptions {
  SessionSettings session;
  size_t max_connections = 4;
};

class Pool {
 public:
  // Connects once to check the URL and the server; that connection stays
  // pooled.
  static Result<std::unique_ptr<Pool>> open(std::string url, PoolOptions options = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  using Body = std::function<Status(Connection&)>;

  // Runs `body` on one leased connection in autocommit mode. `body` may run
  // twice (see above), so it must start from scratch each time, e.g. clear
  // what it fills.
  Status read(const Body& body);

  // Runs `body` inside a write transaction: BEGIN, then the store's write
  // lock (an advisory transaction lock, so writers queue one behind the
  // other as behind SQLite's immediate lock, and what the body reads stays
  // as read until its writes commit), then `body`, then the change stamp is
  // moved, then COMMIT. Returns the stamp's new value. A failing body rolls
  // everything back and its error is returned. `body` may run twice, as for
  // read(), and must not start another write of this pool.
  Result<int64_t> write(const Body& body);

  // A write transaction held across calls (Storage::begin_write): BEGIN and
  // the write lock are taken on a connection leased until finish(). Never
  // retried: the caller's work between begin and commit cannot be replayed.
  class Held {
   public:
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Connection& connection() { return *conn_; }
    // Moves the stamp and commits; returns the stamp's new value. The
    // transaction is over whatever the outcome.
    Result<int64_t> commit();
    // Rolls back (also what the destructor does when commit was not called).
    void rollback();

   private:
    friend class Pool;
    Held(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    void release();
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
    bool open_ = true;
  };
  Result<std::unique_ptr<Held>> begin();

  // The change stamp: moved by every committed write of any host.
  Result<int64_t> generation();

  // How many times a lost connection was found (and work retried or failed).
  // A cache keyed by the change stamp treats any increase as "everything
  // changed": it cannot tell what it missed while disconnected.
  uint64_t losses() const { return losses_.load(); }

  const std::string& url() const { return url_; }

 private:
  Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options) {}

  class Lease;
  Result<Lease> acquire();
  void give_back(std::unique_ptr<Connection> conn);
  void forget_idle();

  std::string url_;
  PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle and leased
  std::atomic<uint64_t> losses_{0};
};

// The SQL of the advisory locks, one key per schema so that stores in
// different schemas of one database do not wait for each other.
inline constexpr const char* kSqlWriteLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('nerivo.write.' || current_schema(), 0))";

}  // namespace nerivo::pg
