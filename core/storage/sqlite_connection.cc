// Connections, statements and the record row reader of the SQLite store.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/storage/full_text.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo::sqlite {

namespace {

// A text or blob pointer for SQLite: a null data() would bind NULL instead
// of an empty value, so empty views get a valid pointer.
const char* non_null(std::string_view bytes) { return bytes.data() ? bytes.data() : ""; }

struct SqliteFree {
  void operator()(char* p) const { sqlite3_free(p); }
};

}  // namespace

CoreError failure(sqlite3* db, int rc, std::string_view message, std::string_view path) {
  using Cause = CoreError::Cause;
  Cause cause = Cause::Other;
  switch (rc & 0xff) {  // the primary code of an extended one
    case SQLITE_BUSY:
    case SQLITE_LOCKED: cause = Cause::Locked; break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: cause = Cause::NotADatabase; break;
    case SQLITE_CANTOPEN: cause = Cause::CannotOpen; break;
    case SQLITE_READONLY: cause = Cause::ReadOnly; break;
    default: break;
  }
  std::string file(path);
  if (file.empty() && db != nullptr) {
    // Empty for an in-memory database: no file to name.
    const char* name = sqlite3_db_filename(db, "main");
    if (name != nullptr) file = name;
  }
  return CoreError::storage(std::string(message)).with_cause(cause, std::move(file));
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr && !owned_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement::Statement(Statement&& other) noexcept
    : owned_(std::move(other.owned_)),
      stmt_(other.stmt_),
      db_(other.db_),
      bind_error_(std::move(other.bind_error_)) {
  other.stmt_ = nullptr;
}

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errstr(rc);
}

void Statement::bind_text(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_, index, non_null(text), text.size(), SQLITE_STATIC,
                                SQLITE_UTF8));
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  if (text) {
    bind_text(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

void Statement::bind_blob(int index, std::string_view bytes) {
  note_bind(sqlite3_bind_blob64(stmt_, index, non_null(bytes), bytes.size(), SQLITE_STATIC));
}

void Statement::bind_optional_blob(int index, const std::optional<std::string>& bytes) {
  if (bytes) {
    bind_blob(index, std::string_view(*bytes));
  } else {
    bind_null(index);
  }
}

void Statement::bind_double(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind_int64(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind_null(int index) { note_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  if (bind_error_) return storage_error(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(failure(db_, rc, sqlite3_errmsg(db_)));
}

Status Statement::run() {
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, step());
    if (!more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite hands back a handle even when the open fails; it must be closed.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return fail(failure(nullptr, rc, db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc), path));
  }
  // The pragma batches set the same wait, but only at their end: before it,
  // a second process opening the file at the same moment (journal_mode=WAL
  // needs a brief lock) would fail at once with "database is locked".
  sqlite3_busy_timeout(db.get(), 5000);
  // The full-text index's triggers and ranking call these on any connection.
  if (!register_full_text_functions(db.get())) return storage_error(sqlite3_errmsg(db.get()));
  return std::make_unique<Connection>(std::move(db));
}

Connection::~Connection() {
  // Finalize every statement before the handle closes (close_v2 would
  // otherwise keep the connection alive as a zombie).
  statements_.clear();
}

Result<Statement> Connection::cached(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK) return fail(failure(db_.get(), rc, errmsg()));
    if (!stmt) return storage_error("empty SQL statement");
    it = statements_.emplace(std::string(sql), std::move(stmt)).first;
  }
  return Statement(it->second.get(), db_.get());
}

Result<Statement> Connection::fresh(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) return fail(failure(db_.get(), rc, errmsg()));
  if (!stmt) return storage_error("empty SQL statement");
  return Statement(std::move(stmt), db_.get());
}

bool Connection::probe(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
  StmtHandle stmt(raw);
  return rc == SQLITE_OK;
}

Status Connection::exec(const char* sql) {
  char* raw_message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &raw_message);
  std::unique_ptr<char, SqliteFree> message(raw_message);
  if (rc == SQLITE_OK) return {};
  if (message) return fail(failure(db_.get(), rc, message.get()));
  return fail(failure(db_.get(), rc, errmsg()));
}

Status in_transaction(Connection& conn, const std::function<Status()>& body, Begin begin) {
  conn.mutex.assert_held();
  if (sqlite3_get_autocommit(conn.db()) == 0) {
    NERIVO_RETURN_IF_ERROR(conn.exec("SAVEPOINT nerivo_nested;"));
    Status st = body();
    if (!st) (void)conn.exec("ROLLBACK TO nerivo_nested;");
    (void)conn.exec("RELEASE nerivo_nested;");
    return st;
  }
  const char* begin_sql = begin == Begin::Immediate ? "BEGIN IMMEDIATE;" : "BEGIN TRANSACTION;";
  NERIVO_RETURN_IF_ERROR(conn.exec(begin_sql));
  Status st = body();
  if (st) {
    st = conn.exec("COMMIT;");
    if (st) return st;
  }
  if (sqlite3_get_autocommit(conn.db()) == 0) (void)conn.exec("ROLLBACK;");
  return st;
}

// ---- WAL index ----

std::unique_ptr<WalIndexPeek> WalIndexPeek::open(sqlite3* db) {
  const char* db_file = sqlite3_db_filename(db, "main");
  if (db_file == nullptr || *db_file == '\0') return nullptr;  // in-memory or temporary
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  StmtHandle stmt(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return nullptr;
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  if (mode == nullptr || std::strcmp(mode, "wal") != 0) return nullptr;
  stmt.reset();

  const std::string path = std::string(db_file) + "-shm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // A page is mapped; reading past the end of the file would fault, so the
  // file must already cover it (SQLite grows it in 32 KiB regions).
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < page) {
    ::close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<WalIndexPeek>(new WalIndexPeek(fd, map, page));
}

WalIndexPeek::~WalIndexPeek() {
  munmap(map_, size_);
  ::close(fd_);
}

WalIndexPeek::Header WalIndexPeek::read() const {
  // Other processes write these bytes at any moment: read them once each,
  // as SQLite's own readers do, and let a torn copy count as a change.
  Header out;
  const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(map_);
  for (size_t i = 0; i < kHeaderBytes; ++i) out[i] = bytes[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  return out;
}

// ---- Rows ----

namespace {

ColumnValue column_value(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return {ColumnValue::Type::Integer, {}};
    case SQLITE_FLOAT:
      return {ColumnValue::Type::Real, {}};
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, index));
      return {ColumnValue::Type::Text, p ? std::string_view(p, n) : std::string_view()};
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, index));
      auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, index));
      return {ColumnValue::Type::Blob, p ? std::string_view(p, n) : std::string_view()};
    }
    default:
      return {ColumnValue::Type::Null, {}};
  }
}

}  // namespace

Result<SharedRecord> read_record_row(sqlite3_stmt* stmt) {
  MemoryRowView row;
  row.id = column_value(stmt, 0);
  row.tier = column_value(stmt, 1);
  row.content_json = column_value(stmt, 2);
  row.embedding_blob = column_value(stmt, 3);
  row.temporal_json = column_value(stmt, 4);
  row.source_json = column_value(stmt, 5);
  row.salience_json = column_value(stmt, 6);
  row.privacy_json = column_value(stmt, 7);
  row.tags_json = column_value(stmt, 8);
  row.metadata_json = column_value(stmt, 9);
  row.links_json = column_value(stmt, 10);
  row.content_hash = column_value(stmt, 11);
  row.namespace_ = column_value(stmt, 12);
  NERIVO_ASSIGN_OR_RETURN(auto record, decode_memory_row(row));
  return std::make_shared<const MemoryRecord>(std::move(record));
}

Result<RecordList> read_record_rows(Statement& stmt) {
  RecordList out;
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return out;
    NERIVO_ASSIGN_OR_RETURN(auto record, read_record_row(stmt.get()));
    out.push_back(std::move(record));
  }
}

std::string like_pattern(std::string_view term, size_t max_bytes) {
  std::string lower = to_lower(term);
  // SQLite refuses a longer pattern outright ("LIKE or GLOB pattern too
  // complex"), whether it came from a query or from a stored fact. Matching
  // on the longest prefix that fits, cut before a character, finds every row
  // the whole term would and, at these lengths, practically no other.
  const size_t room = max_bytes > 2 ? max_bytes - 2 : 0;
  if (lower.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(lower[cut]) & 0xC0) == 0x80) --cut;
    lower.resize(cut);
  }
  std::string pattern = "%";
  pattern += lower;
  pattern += '%';
  return pattern;
}

}  // namespace nerivo::sqlite
