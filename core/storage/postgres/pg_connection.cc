/*
 * A layer over libpq covering URL checks, binary parameter lists, typed reads of binary results,
 * and a connection that prepares each statement text once. Params keeps parallel type, value and
 * null vectors, which wire() turns into libpq's arrays. Rows wraps a PGresult and checks bounds,
 * format and type before each read. Connection::open configures the session; run and run_once
 * execute one statement each. Statements held in deferred_ go ahead of the next statement: as one
 * simple-query text through exec, or in one pipelined round trip through pipeline, which also
 * records whether a deferred write with parameters failed.
 */
#include "core/storage/postgres/pg_connection.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/util/try.h"

namespace nerivo::pg {
namespace {

// Integers go over the wire in network order, so a little-endian host swaps them first: int32 1
// becomes the bytes 00 00 00 01.
template <class T>
std::string big_endian(T value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  std::string out(sizeof(T), '\0');
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// Precondition: bytes holds at least sizeof(T) bytes; each reader below checks the length before
// calling.
template <class T>
T from_big_endian(std::string_view bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), sizeof(T));
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

// libpq's messages end with a newline.
std::string trimmed(const char* message) {
  std::string out = message != nullptr ? message : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// libpq knows the schemes in lower case only; a URL's scheme is case-blind.
std::string libpq_form(std::string_view url) {
  std::string out(url);
  // Only the bytes before the first ':' are folded. With no colon, find gives npos and the size
  // bound folds the whole text.
  const size_t colon = out.find(':');
  for (size_t i = 0; i < colon && i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

}  // namespace

Status check_url(std::string_view url) {
  // The scheme is tested before parsing, so a key=value conninfo string, which PQconninfoParse
  // would accept, is refused.
  if (!is_postgres_url(url))
    return fail(CoreError::invalid_input("not a PostgreSQL URL (postgresql:// or postgres://)"));
  char* error = nullptr;
  const std::string text = libpq_form(url);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (options == nullptr) {
    // A null result that comes with no message is reported as out of memory.
    std::string reason = error != nullptr ? trimmed(error) : "out of memory";
    PQfreemem(error);
    return fail(CoreError::invalid_input("invalid PostgreSQL URL: " + reason));
  }
  PQconninfoFree(options);
  return {};
}

// ---- Params ----

Params& Params::add(Type type, std::string bytes, bool is_null) {
  // The three vectors grow together, so index i of each describes parameter i.
  types_.push_back(static_cast<Oid>(type));
  values_.push_back(std::move(bytes));
  nulls_.push_back(is_null);
  return *this;
}

Params::Wire Params::wire() const {
  Wire out;
  out.values.reserve(values_.size());
  out.lengths.reserve(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) {
    // A null parameter passes a null pointer, while values_ keeps an empty string in its slot so
    // the indices stay aligned.
    out.values.push_back(nulls_[i] ? nullptr : values_[i].data());
    out.lengths.push_back(static_cast<int>(values_[i].size()));
  }
  // Every parameter uses format 1 (binary). That is why numbers are stored big-endian and booleans
  // as a single byte.
  out.formats.assign(values_.size(), 1);
  return out;
}

Params& Params::text(std::string_view value) { return add(Type::Text, std::string(value), false); }
Params& Params::bytes(std::string_view value) { return add(Type::Bytea, std::string(value), false); }
Params& Params::int64(int64_t value) { return add(Type::Int8, big_endian(value), false); }
Params& Params::int32(int32_t value) { return add(Type::Int4, big_endian(value), false); }
// A double is sent as its IEEE bit pattern in network order.
Params& Params::float8(double value) { return add(Type::Float8, big_endian(std::bit_cast<uint64_t>(value)), false); }
Params& Params::boolean(bool value) { return add(Type::Bool, std::string(1, value ? '\1' : '\0'), false); }
Params& Params::null(Type type) { return add(type, {}, true); }

// ---- Rows ----

int64_t Rows::affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  // PQcmdTuples gives the count as text, and it is empty for commands that report none. Empty text
  // and a missing result both read as 0.
  return n != nullptr && *n != '\0' ? std::strtoll(n, nullptr, 10) : 0;
}

bool Rows::is_null(int row, int column) const {
  // With no result, every cell reads as NULL.
  return !result_ || PQgetisnull(result_.get(), row, column) != 0;
}

Status Rows::check(int row, int column) const {
  // Every typed reader calls this first, so an out-of-range cell or a text-format column becomes
  // an error instead of a bad read.
  if (row < 0 || row >= count() || column < 0 || column >= columns())
    return storage_error("no row " + std::to_string(row) + ", column " + std::to_string(column) + " in the result");
  if (PQfformat(result_.get(), column) != 1) return storage_error("result column not in binary form");
  return {};
}

// No bounds test here; callers have passed check.
std::string_view Rows::raw(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column), static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

Result<std::optional<std::string>> Rows::optional_text(int row, int column) const {
  if (auto st = check(row, column); !st) return fail(st.error());
  // NULL is a successful result holding nullopt; text turns it into an error.
  if (is_null(row, column)) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(raw(row, column)));
}

Result<std::string> Rows::text(int row, int column) const {
  auto v = optional_text(row, column);
  if (!v) return fail(v.error());
  if (!*v) return storage_error("unexpected NULL in column " + std::to_string(column));
  return std::move(**v);
}

// bytea and text both arrive as raw bytes in binary form, so a single reader serves both.
Result<std::string> Rows::bytes(int row, int column) const { return text(row, column); }

Result<int64_t> Rows::int64(int row, int column) const {
  if (auto st = check(row, column); !st) return fail(st.error());
  if (is_null(row, column)) return storage_error("unexpected NULL in column " + std::to_string(column));
  const std::string_view v = raw(row, column);
  // The column's type OID selects an 8-, 4- or 2-byte big-endian read, widened to int64. A length
  // that does not fit the type is refused rather than read.
  switch (PQftype(result_.get(), column)) {
    case 20: if (v.size() == 8) return from_big_endian<int64_t>(v); break;
    case 23: if (v.size() == 4) return from_big_endian<int32_t>(v); break;
    case 21: if (v.size() == 2) return from_big_endian<int16_t>(v); break;
    default: break;
  }
  return storage_error("column " + std::to_string(column) + " is not an integer");
}

Result<double> Rows::float8(int row, int column) const {
  if (auto st = check(row, column); !st) return fail(st.error());
  if (is_null(row, column)) return storage_error("unexpected NULL in column " + std::to_string(column));
  const std::string_view v = raw(row, column);
  switch (PQftype(result_.get(), column)) {
    // An 8-byte value is read as a double, and a 4-byte one as a float widened to double, each
    // from its big-endian bit pattern.
    case 701: if (v.size() == 8) return std::bit_cast<double>(from_big_endian<uint64_t>(v)); break;
    case 700: if (v.size() == 4) return static_cast<double>(std::bit_cast<float>(from_big_endian<uint32_t>(v))); break;
    default: break;
  }
  return storage_error("column " + std::to_string(column) + " is not a floating-point number");
}

Result<bool> Rows::boolean(int row, int column) const {
  if (auto st = check(row, column); !st) return fail(st.error());
  if (is_null(row, column)) return storage_error("unexpected NULL in column " + std::to_string(column));
  // The type OID must be 16 and the value exactly one byte; any nonzero byte reads as true.
  if (PQftype(result_.get(), column) != 16 || PQgetlength(result_.get(), row, column) != 1)
    return storage_error("column " + std::to_string(column) + " is not a boolean");
  return raw(row, column)[0] != 0;
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const std::string& url, const SessionSettings& settings) {
  if (auto st = check_url(url); !st) return fail(st.error());
  // PQconnectdb returns a connection object even when connecting fails, so it is wrapped before
  // its status is checked.
  PGconn* raw = PQconnectdb(libpq_form(url).c_str());
  if (raw == nullptr) return storage_error("PostgreSQL: out of memory while connecting");
  std::unique_ptr<Connection> conn(new Connection(raw));
  // A failure to connect carries the CannotOpen cause, which sets it apart from a failure of a
  // later statement.
  if (PQstatus(raw) != CONNECTION_OK) {
    return fail(CoreError::storage("PostgreSQL: cannot connect: " + trimmed(PQerrorMessage(raw)))
                    .with_cause(CoreError::Cause::CannotOpen, {}));
  }
  // Notices (e.g. "relation already exists, skipping") are not for the
  // user's terminal.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  // JIT compilation and parallel workers cost more than they save on the
  // short statements a memory store runs (starting the workers alone took
  // milliseconds on queries that read a few dozen rows). Plans are made for
  // each execution's values: a plan kept for the session is made once, for
  // the tables as they were then (a generic plan for `id = ANY(<list>)`
  // scanned the whole table, tens of ms where the primary key answers in a
  // fraction of one; one made while a fresh store was a page or two stayed a
  // sequential scan as it grew, doubling an ingest's time). The functions
  // every write runs keep theirs, pinned to their keys' indexes (schema).
  // SET takes no parameters, hence the number in the text.
  const std::string session =
      "SET jit = off; SET max_parallel_workers_per_gather = 0; SET plan_cache_mode = force_custom_plan; "
      "SET lock_timeout = " + std::to_string(settings.lock_timeout_ms);
  // The settings go as one simple query; if it fails, open fails and the connection is dropped
  // with conn.
  if (auto st = conn->exec(session); !st) return fail(st.error());
  return conn;
}

// The message comes from the result's primary message and SQLSTATE, else the connection's last
// message, else a fixed text. The result reads "PostgreSQL: <message> (SQLSTATE <state>) while
// <doing>". A lock timeout's state adds the Locked cause.
CoreError Connection::error_of(const PGresult* result, std::string_view doing) const {
  std::string message;
  std::string state;
  if (result != nullptr) {
    if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = s;
    if (const char* m = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) message = m;
  }
  if (message.empty()) message = trimmed(PQerrorMessage(conn_.get()));
  if (message.empty()) message = lost() ? "the connection was lost" : "no result from the server";
  std::string detail = "PostgreSQL: " + message;
  if (!state.empty()) detail += " (SQLSTATE " + state + ")";
  detail += " while ";
  detail.append(doing);
  CoreError error = CoreError::storage(std::move(detail));
  if (state == kLockNotAvailable) return std::move(error).with_cause(CoreError::Cause::Locked, {});
  return error;
}

// Returns the text of every deferred statement, with or without parameters, and empties the list,
// so none of them will be sent.
std::vector<std::string> Connection::take_deferred() {
  std::vector<std::string> out;
  for (Deferred& d : deferred_) out.push_back(std::move(d.sql));
  deferred_.clear();
  return out;
}

Status Connection::flush_deferred_writes() {
  // This returns at once when no deferred statement has parameters. Otherwise an empty pipeline
  // sends every deferred statement, parameterless ones too, and keeps only the outcome.
  if (std::ranges::none_of(deferred_, [](const Deferred& d) { return d.params.has_value(); })) return {};
  NERIVO_ASSIGN_OR_RETURN(auto done, pipeline({}));
  (void)done;
  return {};
}

Status Connection::exec(std::string_view sql) {
  // A simple query carries no parameters: deferred statements with them go
  // first, on their own.
  NERIVO_RETURN_IF_ERROR(flush_deferred_writes());
  failed_in_deferred_ = false;
  std::string text;
  // Parameterless deferred statements are prefixed to sql, so they run in the same round trip and
  // a failure among them stops the rest.
  for (const Deferred& d : deferred_) text += d.sql + "; ";
  deferred_.clear();
  text.append(sql);
  // PQexec returns the last statement's result; a failure stops the batch
  // and is the result returned.
  PGresult* r = PQexec(conn_.get(), text.c_str());
  Rows owned(r);
  const auto status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  // The error quotes the whole batch text, deferred prefix included.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(error_of(r, "running: " + text));
  return {};
}

bool Connection::alive() {
  // An ended session sends its last message, then closes: the first read
  // may take the message alone, the second meets the end.
  for (int read = 0; read < 2; ++read) {
    if (lost() || PQconsumeInput(conn_.get()) == 0) return false;
  }
  return !lost();
}

Result<const std::string*> Connection::prepared_name(std::string_view sql, const Params& params) {
  // Statements are keyed by their text. Names run n1, n2, ... in the order first prepared. A
  // failed prepare takes no name, so the next success reuses that number. The parameter types of
  // the first call fix the statement's types for the life of the connection.
  auto it = prepared_.find(std::string(sql));
  if (it == prepared_.end()) {
    std::string name = "n" + std::to_string(prepared_.size() + 1);
    const std::string text(sql);
    PGresult* r = PQprepare(conn_.get(), name.c_str(), text.c_str(), static_cast<int>(params.types_.size()),
                            params.types_.data());
    Rows prepared(r);
    if (r == nullptr || PQresultStatus(r) != PGRES_COMMAND_OK) return fail(error_of(r, "preparing: " + text));
    it = prepared_.emplace(text, std::move(name)).first;
  }
  return &it->second;
}

Result<std::vector<Rows>> Connection::pipeline(std::span<const Step> steps) {
  // Every statement is prepared first (once per connection), so that the
  // round trip below carries executions alone.
  std::vector<const std::string*> names(steps.size(), nullptr);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Steps without parameters, or marked once, are sent unprepared below, so they are given no
    // name.
    if (steps[i].params == nullptr || steps[i].once) continue;
    NERIVO_ASSIGN_OR_RETURN(names[i], prepared_name(steps[i].sql, *steps[i].params));
  }
  // Deferred statements are moved out before any send, so a failure from here on drops them. A
  // failure to prepare one sets failed_in_deferred_.
  std::vector<Deferred> commands = std::move(deferred_);
  deferred_.clear();
  std::vector<const std::string*> command_names(commands.size(), nullptr);
  for (size_t i = 0; i < commands.size(); ++i) {
    if (!commands[i].params) continue;
    auto name = prepared_name(commands[i].sql, *commands[i].params);
    if (!name) {
      failed_in_deferred_ = true;
      return fail(name.error());
    }
    command_names[i] = *name;
  }
  failed_in_deferred_ = false;
  PGconn* c = conn_.get();
  if (PQenterPipelineMode(c) != 1) return fail(error_of(nullptr, "entering pipeline mode"));
  struct Leave {
    PGconn* c;
    ~Leave() { PQexitPipelineMode(c); }
  } leave{c};
  std::vector<std::string_view> shown;
  // && stops further sends after the first failed one, and a single error covers them all.
  bool sent = true;
  // Deferred statements go first, in queue order, so they run before the steps. shown records each
  // text in send order for the error messages.
  for (size_t i = 0; i < commands.size(); ++i) {
    const Deferred& command = commands[i];
    if (command.params) {
      const Params::Wire wire = command.params->wire();
      sent = sent && PQsendQueryPrepared(c, command_names[i]->c_str(), wire.count(), wire.values.data(),
                                         wire.lengths.data(), wire.formats.data(), 1) == 1;
    } else {
      sent = sent && PQsendQueryParams(c, command.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
    }
    shown.emplace_back(command.sql);
  }
  // The reserve means emplace_back never reallocates, so c_str pointers taken earlier in the loop
  // stay valid.
  std::vector<std::string> texts;  // NUL-terminated copies of parameterless steps
  texts.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    shown.push_back(steps[i].sql);
    if (steps[i].params == nullptr) {
      texts.emplace_back(steps[i].sql);
      sent = sent && PQsendQueryParams(c, texts.back().c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
      continue;
    }
    const Params::Wire wire = steps[i].params->wire();
    // A once step is sent with its text and types instead of being prepared, so it never takes a
    // name in prepared_.
    if (steps[i].once) {
      texts.emplace_back(steps[i].sql);
      sent = sent && PQsendQueryParams(c, texts.back().c_str(), wire.count(), steps[i].params->types_.data(),
                                       wire.values.data(), wire.lengths.data(), wire.formats.data(), 1) == 1;
      continue;
    }
    sent = sent && PQsendQueryPrepared(c, names[i]->c_str(), wire.count(), wire.values.data(), wire.lengths.data(),
                                       wire.formats.data(), 1) == 1;
  }
  // One sync ends the batch. After a failure, the statements queued before the sync come back as
  // PGRES_PIPELINE_ABORTED.
  sent = sent && PQpipelineSync(c) == 1;
  if (!sent) return fail(error_of(nullptr, "sending statements"));
  // Every result is read up to the sync, whatever failed, so that the
  // connection is left ready for the next statement.
  std::vector<Rows> out;
  std::optional<CoreError> first_error;
  // Results come one per sent statement, in send order. Only the first failure is kept, and an
  // aborted statement's error is built from the connection, because its own result carries no
  // message.
  for (size_t q = 0; q < shown.size(); ++q) {
    PGresult* r = PQgetResult(c);
    if (r == nullptr) {
      if (!first_error) first_error = error_of(nullptr, "running: " + std::string(shown[q]));
      break;
    }
    Rows rows(r);
    const auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && !first_error) {
      first_error = error_of(status == PGRES_PIPELINE_ABORTED ? nullptr : r, "running: " + std::string(shown[q]));
      // This is true only when the first failure is a deferred statement with parameters; a
      // failing step leaves it false.
      failed_in_deferred_ = q < commands.size() && commands[q].params.has_value();
    }
    // Each query's results end with a null.
    while (PGresult* extra = PQgetResult(c)) PQclear(extra);
    // Only the steps' results are returned, in step order; the rows of deferred statements are
    // dropped.
    if (q >= commands.size()) out.push_back(std::move(rows));
  }
  // Results are drained up to the sync so the connection can leave pipeline mode ready for its
  // next statement. A bad connection or 1000 empty reads ends the wait instead of looping.
  for (int nulls = 0; nulls < 1000;) {
    PGresult* r = PQgetResult(c);
    if (r == nullptr) {
      if (PQstatus(c) == CONNECTION_BAD) break;
      ++nulls;
      continue;
    }
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  if (first_error) return fail(std::move(*first_error));
  return out;
}

Result<Rows> Connection::run(std::string_view sql, const Params& params) {
  // With statements queued, this one joins them in one pipeline, and its rows are the single
  // result returned.
  if (!deferred_.empty()) {
    const Step step{sql, &params};
    NERIVO_ASSIGN_OR_RETURN(auto rows, pipeline(std::span(&step, 1)));
    return std::move(rows.front());
  }
  NERIVO_ASSIGN_OR_RETURN(const std::string* name, prepared_name(sql, params));
  return execute(name->c_str(), nullptr, sql, params);
}

Result<Rows> Connection::run_once(std::string_view sql, const Params& params) {
  if (!deferred_.empty()) {
    const Step step{sql, &params, true};
    NERIVO_ASSIGN_OR_RETURN(auto rows, pipeline(std::span(&step, 1)));
    return std::move(rows.front());
  }
  // A NUL-terminated copy, since PQexecParams takes a C string.
  const std::string text(sql);
  return execute(nullptr, text.c_str(), text, params);
}

Result<Rows> Connection::execute(const char* name, const char* sql, std::string_view shown, const Params& params) {
  // A direct execution sends no deferred statements, so no failure among them is left pending.
  failed_in_deferred_ = false;
  const Params::Wire wire = params.wire();
  const int n = wire.count();
  // A prepared name already fixes the parameter types; the unprepared path passes them along with
  // the text.
  PGresult* r = name != nullptr
                    ? PQexecPrepared(conn_.get(), name, n, wire.values.data(), wire.lengths.data(),
                                     wire.formats.data(), 1)
                    : PQexecParams(conn_.get(), sql, n, params.types_.data(), wire.values.data(),
                                   wire.lengths.data(), wire.formats.data(), 1);
  Rows rows(r);
  const auto status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return fail(error_of(r, "running: " + std::string(shown)));
  return rows;
}

}  // namespace nerivo::pg
