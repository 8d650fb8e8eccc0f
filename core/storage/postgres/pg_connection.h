// libpq behind small owning wrappers: a connection with its prepared
// statements, parameters sent in binary, results read in binary. Failures are
// CoreError values; nothing here throws.
//
// A connection is not synchronised: one thread uses it at a time (the pool
// leases it out whole).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage/postgres_url.h"
#include "core/util/error.h"

namespace nerivo::pg {

// Checks a URL without connecting: the scheme, then libpq's own parse of it.
// Invalid input with libpq's reason otherwise.
Status check_url(std::string_view url);

// Per session, set on every new connection. lock_timeout bounds how long a
// statement waits for a lock (the write lock included); 0 waits forever.
struct SessionSettings {
  int lock_timeout_ms = 30000;
};

// The type of one parameter, as PostgreSQL's built-in type ids.
enum class Type : Oid { Bool = 16, Bytea = 17, Int8 = 20, Int4 = 23, Text = 25, Float8 = 701 };

// Parameters of one statement, in order ($1, $2, ...), held in their binary
// wire form.
class Params {
 public:
  Params& text(std::string_view value);
  Params& bytes(std::string_view value);
  Params& int64(int64_t value);
  Params& int32(int32_t value);
  Params& float8(double value);
  Params& boolean(bool value);
  Params& null(Type type);
  Params& optional_text(const std::optional<std::string>& value) {
    return value ? text(*value) : null(Type::Text);
  }

  size_t size() const { return types_.size(); }
  const std::vector<Oid>& types() const { return types_; }

  // The arrays libpq takes for these parameters (every one binary); they
  // point into this object, which must outlive them.
  struct Wire {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    int count() const { return static_cast<int>(values.size()); }
  };
  Wire wire() const;

 private:
  friend class Connection;
  Params& add(Type type, std::string bytes, bool is_null);

  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
};

// The rows of one statement, in binary form. Column readers check the
// column's type and report a mismatch or a NULL as an error rather than
// guessing.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* result) : result_(result) {}

  int count() const { return result_ ? PQntuples(result_.get()) : 0; }
  int columns() const { return result_ ? PQnfields(result_.get()) : 0; }
  // Rows written by an INSERT, UPDATE or DELETE.
  int64_t affected() const;
  // A column's name and type id.
  std::string_view name(int column) const { return PQfname(result_.get(), column); }
  Oid type(int column) const { return PQftype(result_.get(), column); }

  bool is_null(int row, int column) const;
  Result<std::string> text(int row, int column) const;
  Result<std::optional<std::string>> optional_text(int row, int column) const;
  Result<std::string> bytes(int row, int column) const;
  Result<int64_t> int64(int row, int column) const;  // int2, int4 or int8
  Result<double> float8(int row, int column) const;  // float4 or float8
  Result<bool> boolean(int row, int column) const;
  // The value's bytes as sent (empty for NULL); no checks. Valid while this
  // object lives.
  std::string_view raw(int row, int column) const;

 private:
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  Status check(int row, int column) const;

  std::unique_ptr<PGresult, Clear> result_;
};

// One session with the server and the statements prepared on it.
class Connection {
 public:
  // Connects to `url` and applies the session settings. A refused or failed
  // connection is a Storage error with cause CannotOpen.
  static Result<std::unique_ptr<Connection>> open(const std::string& url, const SessionSettings& settings);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql` with `params`, prepared once per connection and SQL text (the
  // parameter types of the first use are the statement's types).
  Result<Rows> run(std::string_view sql, const Params& params = {});
  // The same, prepared for this one use: for SQL whose text changes from
  // call to call (built for the query at hand), which would otherwise pile
  // up prepared statements on the session.
  Result<Rows> run_once(std::string_view sql, const Params& params = {});
  // Runs one or more statements without parameters (schema, BEGIN, COMMIT).
  Status exec(std::string_view sql);

  // Several statements in one round trip (libpq's pipeline mode), run in
  // order; the rows of each. The first failure is returned, and the
  // statements after it are not run (a transaction is then aborted, as
  // after any failed statement). A step without params may be any command.
  struct Step {
    std::string_view sql;
    const Params* params = nullptr;  // null: no parameters
    bool once = false;               // as run_once rather than run
  };
  Result<std::vector<Rows>> pipeline(std::span<const Step> steps);

  // Sends `sql` (a command without parameters, e.g. SAVEPOINT) ahead of the
  // next statement run on this connection, in the same round trip, instead
  // of on its own. Its failure is that statement's failure.
  void defer(std::string sql) { deferred_.push_back({std::move(sql), std::nullopt}); }
  // The same for a statement with parameters (prepared as run() prepares
  // it); its rows are not read. A write whose result nobody waits for.
  void defer(std::string sql, Params params) { deferred_.push_back({std::move(sql), std::move(params)}); }
  // Forgets what defer() holds, unsent; returns the SQL of each.
  std::vector<std::string> take_deferred();
  // Whether the last failure of a statement run here was that of a
  // deferred statement with parameters, sent ahead of it.
  bool failed_in_deferred() const { return failed_in_deferred_; }

  // The connection has been lost (the server went away, the session was
  // ended): the session is gone, and with it any open transaction.
  bool lost() const { return PQstatus(conn_.get()) == CONNECTION_BAD; }
  // Whether the session is still there, as far as can be told without a
  // round trip: a session the server ended while the connection sat idle
  // (a restart, a terminated backend) has closed the socket, which reading
  // what is pending shows.
  bool alive();
  // The server process serving this session.
  int backend_pid() const { return PQbackendPID(conn_.get()); }
  PGconn* get() const { return conn_.get(); }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  explicit Connection(PGconn* conn) : conn_(conn) {}
  // A Storage error for a failed `result` (which may be null), with the
  // server's SQLSTATE and message.
  CoreError error_of(const PGresult* result, std::string_view doing) const;
  // Runs the prepared statement `name`, or `sql` unprepared when name is null.
  Result<Rows> execute(const char* name, const char* sql, std::string_view shown, const Params& params);

  std::unique_ptr<PGconn, Finish> conn_;
  // The name of the statement prepared for `sql`, preparing it on first use.
  Result<const std::string*> prepared_name(std::string_view sql, const Params& params);

  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
  struct Deferred {
    std::string sql;
    std::optional<Params> params;
  };
  std::vector<Deferred> deferred_;  // see defer()
  bool failed_in_deferred_ = false;
  // Sends what defer() holds with parameters, and all before it, in a
  // round trip of their own.
  Status flush_deferred_writes();
};

// SQLSTATE 55P03 (lock_not_available): the lock_timeout ran out.
inline constexpr std::string_view kLockNotAvailable = "55P03";

}  // namespace nerivo::pg
