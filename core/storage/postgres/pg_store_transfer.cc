// Export and import of the PostgreSQL store, in the file the SQLite store
// writes and reads (transfer_file.h), so that a store moves between the
// backends either way.
//
// A row is its table's columns without the numbers the database hands out
// by itself (memories.rowid, channel_identities.seq, identity columns both):
// an imported row takes new ones, in the order of the file, which is the
// order the rows were stored in. Each imported row is read back through the
// store's own row readers in the statement that inserts it (RETURNING), so a
// file can hold nothing the store would later fail to read; a value whose
// JSON type does not fit its column is refused by name. The whole import is
// one write transaction: all rows or none.
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/storage/full_text.h"
#include "core/storage/postgres/pg_full_text.h"
#include "core/storage/postgres/pg_store.h"
#include "core/storage/transfer_file.h"
#include "core/util/json_writer.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo::pg {
namespace {

using transfer::bad_line;

// PostgreSQL's type ids of the column types this schema uses.
constexpr Oid kInt2 = 21, kInt4 = 23, kInt8 = 20, kFloat4 = 700, kFloat8 = 701, kText = 25, kVarchar = 1043,
              kBytea = 17;

// The order rows are written in: the order they were stored in where the
// table keeps one, else the primary key.
std::string_view order_of(std::string_view table) {
  if (table == "memories") return "rowid";
  if (table == "channel_identities") return "seq";
  if (table == "links") return "source_id, target_id, relation";
  return "id";
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Each exported table's columns (name, type id) in their order, identity
// columns left out.
using Columns = std::vector<std::pair<std::string, Oid>>;
Result<std::map<std::string, Columns, std::less<>>> exported_columns(Connection& conn) {
  std::map<std::string, Columns, std::less<>> out;
  for (const char* table : transfer::kTables) {
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT attname::text, atttypid::int8 FROM pg_attribute WHERE attrelid = to_regclass($1) "
                            "AND attnum > 0 AND NOT attisdropped AND attidentity = '' ORDER BY attnum",
                            Params().text(table)));
    Columns& columns = out[table];
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(int64_t type, rows.int64(r, 1));
      columns.emplace_back(std::string(rows.raw(r, 0)), static_cast<Oid>(type));
    }
    if (columns.empty()) return storage_error(std::string("the table ") + table + " is missing from the schema");
  }
  return out;
}

Status append_column(std::string& out, const Rows& rows, int r, int c) {
  if (rows.is_null(r, c)) {
    out += "null";
    return {};
  }
  switch (rows.type(c)) {
    case kInt2:
    case kInt4:
    case kInt8: {
      NERIVO_ASSIGN_OR_RETURN(int64_t v, rows.int64(r, c));
      transfer::append_int(out, v);
      return {};
    }
    case kFloat4:
    case kFloat8: {
      NERIVO_ASSIGN_OR_RETURN(double v, rows.float8(r, c));
      transfer::append_real(out, v);
      return {};
    }
    case kText:
    case kVarchar:
      transfer::append_text(out, rows.raw(r, c));
      return {};
    case kBytea:
      transfer::append_blob(out, rows.raw(r, c));
      return {};
    default:
      return storage_error("column " + std::string(rows.name(c)) + " has a type the export does not write");
  }
}

// Binds `value` as a parameter of a column of type `type`, converting as
// SQLite's column affinity would where nothing is lost; false when it does
// not fit.
bool bind_as(Params& params, Oid type, const transfer::Value& value) {
  using Kind = transfer::Value::Kind;
  switch (type) {
    case kInt8:
    case kInt4:
    case kInt2: {
      if (value.kind == Kind::Null) {
        params.null(Type::Int8);
        return true;
      }
      int64_t n = 0;
      if (value.kind == Kind::Int) {
        n = value.integer;
      } else if (value.kind == Kind::Real && std::trunc(value.real) == value.real &&
                 std::abs(value.real) < 9.2e18) {
        n = static_cast<int64_t>(value.real);
      } else {
        return false;
      }
      if (type != kInt8 && (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()))
        return false;
      params.int64(n);
      return true;
    }
    case kFloat8:
    case kFloat4:
      if (value.kind == Kind::Null) {
        params.null(Type::Float8);
      } else if (value.kind == Kind::Int) {
        params.float8(static_cast<double>(value.integer));
      } else if (value.kind == Kind::Real) {
        params.float8(value.real);
      } else {
        return false;
      }
      return true;
    case kText:
    case kVarchar:
      if (value.kind == Kind::Null) {
        params.null(Type::Text);
      } else if (value.kind == Kind::Int) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.integer);
        params.text(std::string_view(buf, static_cast<size_t>(end - buf)));
      } else if (value.kind == Kind::Text && !value.wrapped_text &&
                 value.bytes.find('\0') == std::string::npos) {
        params.text(value.bytes);
      } else {
        // A text that is not well-formed UTF-8, or holds a NUL, is not one
        // a PostgreSQL text column can hold.
        return false;
      }
      return true;
    case kBytea:
      if (value.kind == Kind::Null) {
        params.null(Type::Bytea);
      } else if (value.kind == Kind::Blob) {
        params.bytes(value.bytes);
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

// What the store's record readers decode of a memories row, returned by
// its insert.
constexpr std::string_view kRecordColumns =
    "id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, privacy_json, tags_json, "
    "metadata_json, links_json, content_hash, namespace";

// A memories row as the store reads it back: every column its record
// query decodes must decode, and a stored embedding must be one the store
// can read (a blob that holds no vector would be dropped without a word).
Status check_memory_row(const Rows& rows) {
  NERIVO_RETURN_IF_ERROR(read_records(rows));
  constexpr int kEmbeddingColumn = 3;
  if (rows.count() == 1 && !rows.is_null(0, kEmbeddingColumn))
    return transfer::check_imported_embedding(rows.raw(0, kEmbeddingColumn));
  return {};
}

}  // namespace

Result<uint64_t> PostgresStore::export_jsonl(std::string_view path) {
  NERIVO_RETURN_IF_ERROR(transfer::check_export_path(path));
  const std::string target(path);
  std::unique_ptr<transfer::ExportFile> file;
  uint64_t count = 0;
  Status st = read([&](Connection& conn) -> Status {
    // From scratch on each attempt: a retried read writes a new file.
    count = 0;
    NERIVO_ASSIGN_OR_RETURN(file, transfer::ExportFile::create(target));
    transfer::ExportFile& out = *file;
    if (!out.write(std::string(transfer::kHeader) + "\n")) return fail(out.write_error());
    return in_snapshot(conn, [&]() -> Status {
      NERIVO_ASSIGN_OR_RETURN(auto tables, exported_columns(conn));
      std::string line;
      for (const char* table : transfer::kTables) {
        std::string select = "SELECT ";
        for (const auto& [name, type] : tables[table]) {
          if (select.size() > 7) select += ", ";
          select += sql_name(name);
        }
        select += " FROM " + sql_name(table) + " ORDER BY " + std::string(order_of(table));
        // A cursor, so that a large store never sits in memory whole.
        NERIVO_RETURN_IF_ERROR(conn.exec("DECLARE nerivo_export NO SCROLL CURSOR FOR " + select));
        while (true) {
          NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("FETCH 500 FROM nerivo_export"));
          if (rows.count() == 0) break;
          for (int r = 0; r < rows.count(); ++r) {
            line.assign(R"({"table":")").append(table).append(R"(","row":{)");
            for (int c = 0; c < rows.columns(); ++c) {
              if (c) line.push_back(',');
              append_json_string(line, rows.name(c));
              line.push_back(':');
              NERIVO_RETURN_IF_ERROR(append_column(line, rows, r, c));
            }
            line += "}}\n";
            if (!out.write(line)) return fail(out.write_error());
            ++count;
          }
        }
        NERIVO_RETURN_IF_ERROR(conn.exec("CLOSE nerivo_export"));
      }
      return {};
    });
  });
  if (!st) return fail(st.error());
  NERIVO_RETURN_IF_ERROR(file->finish());
  return count;
}

Result<uint64_t> PostgresStore::import_jsonl(std::string_view path) {
  // A file that cannot be read is found before any transaction begins.
  NERIVO_RETURN_IF_ERROR(transfer::ImportFile::open(path));
  uint64_t count = 0;
  Status st = write([&](Connection& conn) -> Status {
    // From scratch on each attempt: a write may run again on a new connection.
    count = 0;
    NERIVO_ASSIGN_OR_RETURN(auto file, transfer::ImportFile::open(path));
    NERIVO_ASSIGN_OR_RETURN(auto tables, exported_columns(conn));
    std::map<std::string_view, std::map<std::string_view, Oid, std::less<>>, std::less<>> types;
    for (const auto& [table, columns] : tables) {
      for (const auto& [name, type] : columns) types[table][name] = type;
    }
    while (true) {
      NERIVO_ASSIGN_OR_RETURN(bool more, file->next());
      if (!more) return {};
      const uint64_t number = file->line();
      const std::string_view table = file->table();
      const auto& known = types[table];

      // Names are checked against the table's own before they reach the SQL text.
      std::string sql = "INSERT INTO " + sql_name(table) + " (";
      std::string placeholders;
      std::set<std::string_view> named;
      Params params;
      for (const auto field : file->row()) {
        const auto column = known.find(field.key);
        if (column == known.end()) return fail(bad_line(number, "unknown column " + std::string(field.key)));
        if (!named.insert(field.key).second)
          return fail(bad_line(number, "column " + std::string(field.key) + " named twice"));
        auto value = transfer::decode_value(field.value);
        if (!value || !bind_as(params, column->second, *value))
          return fail(bad_line(number, "bad value for " + std::string(field.key)));
        if (named.size() > 1) {
          sql += ", ";
          placeholders += ", ";
        }
        sql += sql_name(field.key);
        placeholders += "$" + std::to_string(named.size());
      }
      if (named.empty()) return fail(bad_line(number, "empty row"));
      // A row whose key is already stored (the same export imported twice)
      // is left as it is, not an error.
      sql += ") VALUES (" + placeholders + ") ON CONFLICT DO NOTHING RETURNING ";
      sql += table == "memories" ? kRecordColumns : imported_row_columns(table);
      auto rows = conn.run(sql, params);
      if (!rows) {
        if (conn.lost()) return fail(rows.error());
        return fail(bad_line(number, rows.error().detail()));
      }
      if (rows->count() == 0) continue;  // already present
      Status readable = table == "memories" ? check_memory_row(*rows) : check_imported_row(table, *rows);
      if (!readable) return fail(bad_line(number, readable.error().detail()));
      if (table == "memories") {
        // The full-text entry, as every write of a memory makes it.
        if (Status indexed = index_document(conn, rows->raw(0, 0), fts_text_of_json(rows->raw(0, 2))); !indexed) {
          if (conn.lost()) return indexed;
          return fail(bad_line(number, indexed.error().detail()));
        }
      }
      ++count;
    }
  });
  if (!st) return fail(st.error());
  return count;
}

}  // namespace nerivo::pg
