// Whole-store export and import as JSON Lines (the file of transfer_file.h),
// and row counts per table.
//
// The file is the tables' rows as they are stored, so a store goes out and
// comes back byte for byte (created_at and updated_at included). Column
// names in a row are checked against the table's columns, so a file can name
// no other table or column than ours, and each row, once inserted, is read
// back through the store's own row readers, so a file can hold nothing the
// store would later fail to read. The import runs in one transaction: all
// rows or none.
//
// The export refuses to land on any file of the store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "core/storage/sqlite_store_impl.h"
#include "core/storage/transfer_file.h"
#include "core/util/json_writer.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {

namespace {

using sqlite::Connection;
using sqlite::Statement;
using transfer::bad_line;

void append_value(std::string& out, sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return transfer::append_int(out, sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return transfer::append_real(out, sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return transfer::append_text(out, std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      return transfer::append_blob(out, std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
    }
    default:
      out += "null";
  }
}

// Binds one value of an imported row; false when its shape is not one the
// export writes. The value must outlive the statement's run.
bool bind_value(Statement& stmt, int index, const transfer::Value& value) {
  using Kind = transfer::Value::Kind;
  switch (value.kind) {
    case Kind::Null:
      stmt.bind_null(index);
      return true;
    case Kind::Int:
      stmt.bind_int64(index, value.integer);
      return true;
    case Kind::Real:
      stmt.bind_double(index, value.real);
      return true;
    case Kind::Text:
      stmt.bind_text(index, value.bytes);
      return true;
    case Kind::Blob:
      stmt.bind_blob(index, value.bytes);
      return true;
  }
  return false;
}

std::set<std::string, std::less<>> table_columns(Connection& conn, std::string_view table) {
  std::set<std::string, std::less<>> columns;
  std::string sql = "PRAGMA table_info(\"" + std::string(table) + "\")";
  auto stmt = conn.fresh(sql);
  if (!stmt) return columns;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    columns.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1)));
  }
  return columns;
}

// The files of a store that an export must never land on: the database, its
// write-ahead log and shared-memory index, a rollback journal, and the vector
// graph the engine saves beside it.
constexpr const char* kOwnFileSuffixes[] = {"", "-wal", "-shm", "-journal", ".graph", ".graph.ids"};

// Whether two paths name one file: by device and inode where both exist (a
// symlink or a hard link is the file it reaches), else by the paths as they
// resolve (`..`, symlinked folders).
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool has_a = ::stat(a.c_str(), &sa) == 0;
  const bool has_b = ::stat(b.c_str(), &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (has_a != has_b) return false;
  std::error_code ec_a, ec_b;
  const auto ca = std::filesystem::weakly_canonical(a, ec_a);
  const auto cb = std::filesystem::weakly_canonical(b, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

Status refuse_own_file(const std::string& target, const std::string& db_file) {
  if (db_file.empty()) return {};  // an in-memory store has no files
  for (const char* suffix : kOwnFileSuffixes) {
    if (same_file(target, db_file + suffix)) {
      return fail(CoreError::invalid_input(
          "cannot export to " + target + ": it is " +
          (*suffix ? "a file of this store (" + db_file + suffix + ")"
                   : "this store's own database file") +
          "; give the path of a new file"));
    }
  }
  return {};
}

// A memories row as the store reads it back: every column that its record
// query decodes must decode, and a stored embedding must be one the store
// can read (a blob that holds no vector would be dropped without a word).
Status check_memory_row(Connection& conn, int64_t rowid) {
  NERIVO_ASSIGN_OR_RETURN(auto stmt,
                          conn.cached(std::string(sqlite::kSelectRecord) + " WHERE rowid = ?1"));
  stmt.bind_int64(1, rowid);
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return {};
  NERIVO_RETURN_IF_ERROR(sqlite::read_record_row(stmt.get()));
  constexpr int kEmbeddingColumn = 3;  // in kSelectRecord
  if (sqlite3_column_type(stmt.get(), kEmbeddingColumn) == SQLITE_BLOB) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), kEmbeddingColumn));
    const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), kEmbeddingColumn));
    return transfer::check_imported_embedding(std::string_view(p ? p : "", n));
  }
  return {};
}

}  // namespace

Result<uint64_t> SqliteStore::export_jsonl(std::string_view path) {
  NERIVO_RETURN_IF_ERROR(transfer::check_export_path(path));
  const std::string target(path);
  NERIVO_RETURN_IF_ERROR(refuse_own_file(target, db_file_));

  NERIVO_ASSIGN_OR_RETURN(auto temporary, transfer::ExportFile::create(target));
  transfer::ExportFile& out = *temporary;
  if (!out.write(std::string(transfer::kHeader) + "\n")) return fail(out.write_error());
  uint64_t rows = 0;
  {
    // One read transaction: every table from the same moment.
    sqlite::ConnectionLease reader = acquire_reader();
    NERIVO_RETURN_IF_ERROR(reader->exec("BEGIN"));
    Status read_all = [&]() -> Status {
      std::string line;
      for (const char* table : transfer::kTables) {
        NERIVO_ASSIGN_OR_RETURN(auto stmt,
            reader->fresh(std::string("SELECT * FROM ") + table + " ORDER BY rowid"));
        const int columns = sqlite3_column_count(stmt.get());
        while (true) {
          NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
          if (!row) break;
          line.assign(R"({"table":")").append(table).append(R"(","row":{)");
          for (int c = 0; c < columns; ++c) {
            if (c) line.push_back(',');
            append_json_string(line, sqlite3_column_name(stmt.get(), c));
            line.push_back(':');
            append_value(line, stmt.get(), c);
          }
          line += "}}\n";
          if (!out.write(line)) return fail(out.write_error());
          ++rows;
        }
      }
      return {};
    }();
    (void)reader->exec("COMMIT");
    if (!read_all) return fail(read_all.error());
  }
  NERIVO_RETURN_IF_ERROR(out.finish());
  return rows;
}

Result<uint64_t> SqliteStore::import_jsonl(std::string_view path) {
  NERIVO_ASSIGN_OR_RETURN(auto file, transfer::ImportFile::open(path));

  sqlite::ConnectionLease writer = acquire_writer();
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> columns;
  for (const char* table : transfer::kTables) columns[table] = table_columns(*writer, table);

  uint64_t rows = 0;
  Status imported = sqlite::in_transaction(*writer, [&]() -> Status {
    while (true) {
      NERIVO_ASSIGN_OR_RETURN(bool more, file->next());
      if (!more) return {};
      const uint64_t number = file->line();
      const std::string_view table = file->table();
      const auto known = columns.find(table);

      // Names are checked against the table's own before they reach the SQL text.
      std::string sql = "INSERT INTO \"" + std::string(table) + "\" (";
      std::string params;
      std::set<std::string_view> named;
      int count = 0;
      for (const auto field : file->row()) {
        if (!known->second.contains(field.key))
          return fail(bad_line(number, "unknown column " + std::string(field.key)));
        if (!named.insert(field.key).second)
          return fail(bad_line(number, "column " + std::string(field.key) + " named twice"));
        if (count++) {
          sql += ", ";
          params += ", ";
        }
        sql += "\"" + std::string(field.key) + "\"";
        params += "?" + std::to_string(count);
      }
      if (count == 0) return fail(bad_line(number, "empty row"));
      // A row whose key is already stored (the same export imported twice)
      // is left as it is, not an error.
      sql += ") VALUES (" + params + ") ON CONFLICT DO NOTHING";
      NERIVO_ASSIGN_OR_RETURN(auto stmt, writer->cached(sql));
      std::vector<transfer::Value> values;
      values.reserve(static_cast<size_t>(count));
      int index = 0;
      for (const auto field : file->row()) {
        auto value = transfer::decode_value(field.value);
        if (!value) return fail(bad_line(number, "bad value for " + std::string(field.key)));
        values.push_back(std::move(*value));
        if (!bind_value(stmt, ++index, values.back()))
          return fail(bad_line(number, "bad value for " + std::string(field.key)));
      }
      if (Status ran = stmt.run(); !ran) return fail(bad_line(number, ran.error().message()));
      const bool inserted = sqlite3_changes(writer->db()) != 0;
      stmt.reset();
      if (!inserted) continue;  // already present
      // Read back as the store will read it: a row its own readers refuse
      // would make later reads of the store fail.
      const int64_t rowid = sqlite3_last_insert_rowid(writer->db());
      Status readable = table == "memories" ? check_memory_row(*writer, rowid)
                                            : sqlite::check_people_table_row(*writer, table, rowid);
      if (!readable) return fail(bad_line(number, readable.error().detail()));
      ++rows;
    }
  });
  if (!imported) return fail(imported.error());
  // Imported rows may replace cached ones and change Semantic listings.
  clear_caches();
  return rows;
}

Result<StoreCounts> SqliteStore::table_counts() {
  StoreCounts counts;
  sqlite::ConnectionLease reader = acquire_reader();
  auto stmt = reader->cached(
      "SELECT (SELECT count(*) FROM memories WHERE tier = 'working'), "
      "(SELECT count(*) FROM memories WHERE tier = 'episodic'), "
      "(SELECT count(*) FROM memories WHERE tier = 'semantic'), "
      "(SELECT count(*) FROM memories WHERE tier = 'procedural'), "
      "(SELECT count(*) FROM memories WHERE tier = 'archived'), "
      "(SELECT count(*) FROM people), (SELECT count(*) FROM channel_identities), "
      "(SELECT count(*) FROM beliefs), (SELECT count(*) FROM patterns), "
      "(SELECT count(*) FROM links)");
  if (!stmt) return fail(stmt.error());
  NERIVO_RETURN_IF_ERROR(stmt->step());
  auto at = [&](int c) { return static_cast<uint64_t>(sqlite3_column_int64(stmt->get(), c)); };
  for (int t = 0; t < 5; ++t) counts.memories_by_tier[static_cast<size_t>(t)] = at(t);
  counts.people = at(5);
  counts.identities = at(6);
  counts.beliefs = at(7);
  counts.patterns = at(8);
  counts.links = at(9);
  return counts;
}

}  // namespace nerivo
