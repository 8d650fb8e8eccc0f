// Whole-store export and import as JSON Lines, and row counts per table.
//
// The file is the tables' rows as they are stored, so a store goes out and
// comes back byte for byte (created_at and updated_at included):
//
//   {"format":"nerivo-export","version":1}
//   {"table":"memories","row":{"id":"…","tier":"episodic",…,"embedding_blob":{"blob_base64":"…"}}}
//   {"table":"links","row":{…}}   … people, channel_identities, beliefs, patterns
//
// Values: null, integers, reals (shortest round-trip text), strings, and two
// wrapped forms: {"blob_base64":…} for blobs and {"text_base64":…} for a text
// that is not well-formed UTF-8 (JSON cannot carry it). Column names in a row
// are checked against the table's columns, so a file can name no other table
// or column than ours; the import runs in one transaction: all rows or none.
#include <openssl/evp.h>
#include <simdjson.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "core/storage/sqlite_store_impl.h"
#include "core/util/json_writer.h"
#include "core/util/text.h"

namespace nerivo {

namespace {

using sqlite::Connection;
using sqlite::Statement;

// Parents before children, so the foreign keys hold while importing.
constexpr const char* kTables[] = {"memories", "links", "people", "channel_identities", "beliefs",
                                   "patterns"};
constexpr std::string_view kHeader = R"({"format":"nerivo-export","version":1})";

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as data bytes.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

void append_value(std::string& out, sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(stmt, column));
      out.append(buf, end);
      return;
    }
    case SQLITE_FLOAT: {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(stmt, column));
      out.append(buf, end);
      return;
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      std::string_view text(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
      if (is_valid_utf8(text)) {
        append_json_string(out, text);
      } else {
        out += R"({"text_base64":")" + base64(text) + "\"}";
      }
      return;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      std::string_view bytes(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
      out += R"({"blob_base64":")" + base64(bytes) + "\"}";
      return;
    }
    default:
      out += "null";
  }
}

CoreError bad_line(uint64_t line, std::string_view why) {
  return CoreError::invalid_input("line " + std::to_string(line) + ": " + std::string(why));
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

// Binds one JSON value of an imported row; false when its shape is not one
// the export writes. `keep_alive` holds decoded bytes until the statement ran.
bool bind_json_value(Statement& stmt, int index, simdjson::dom::element value,
                     std::vector<std::string>& keep_alive) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE:
      stmt.bind_null(index);
      return true;
    case element_type::STRING:
      stmt.bind_text(index, std::string_view(value.get_string().value_unsafe()));
      return true;
    case element_type::INT64:
      stmt.bind_int64(index, value.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      return false;  // above any SQLite integer
    case element_type::DOUBLE:
      stmt.bind_double(index, value.get_double().value_unsafe());
      return true;
    case element_type::OBJECT: {
      simdjson::dom::object obj = value.get_object().value_unsafe();
      if (obj.size() != 1) return false;
      const auto field = *obj.begin();
      std::string_view encoded;
      if (field.value.get_string().get(encoded)) return false;
      auto bytes = unbase64(encoded);
      if (!bytes) return false;
      keep_alive.push_back(std::move(*bytes));
      if (field.key == "blob_base64") {
        stmt.bind_blob(index, keep_alive.back());
      } else if (field.key == "text_base64") {
        stmt.bind_text(index, keep_alive.back());
      } else {
        return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Result<uint64_t> SqliteStore::export_jsonl(std::string_view path) {
  const std::string target(path);
  const std::string partial = target + ".partial";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  if (!out) return fail(CoreError::storage("cannot write " + partial));
  out << kHeader << '\n';
  uint64_t rows = 0;
  {
    // One read transaction: every table from the same moment.
    sqlite::ConnectionLease reader = acquire_reader();
    if (Status begun = reader->exec("BEGIN"); !begun) return fail(begun.error());
    Status read_all = [&]() -> Status {
      std::string line;
      for (const char* table : kTables) {
        auto stmt = reader->fresh(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
        if (!stmt) return fail(stmt.error());
        const int columns = sqlite3_column_count(stmt->get());
        while (true) {
          auto row = stmt->step();
          if (!row) return fail(row.error());
          if (!*row) break;
          line.assign(R"({"table":")").append(table).append(R"(","row":{)");
          for (int c = 0; c < columns; ++c) {
            if (c) line.push_back(',');
            append_json_string(line, sqlite3_column_name(stmt->get(), c));
            line.push_back(':');
            append_value(line, stmt->get(), c);
          }
          line += "}}\n";
          out << line;
          ++rows;
        }
      }
      return {};
    }();
    (void)reader->exec("COMMIT");
    if (!read_all) return fail(read_all.error());
  }
  out.close();
  if (!out) return fail(CoreError::storage("cannot write " + partial));
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) return fail(CoreError::storage("cannot write " + target + ": " + ec.message()));
  return rows;
}

Result<uint64_t> SqliteStore::import_jsonl(std::string_view path) {
  const std::string source(path);
  std::ifstream in(source, std::ios::binary);
  if (!in) return fail(CoreError::storage("cannot read " + source));

  sqlite::ConnectionLease writer = acquire_writer();
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> columns;
  for (const char* table : kTables) columns[table] = table_columns(*writer, table);

  uint64_t rows = 0;
  Status imported = sqlite::in_transaction(*writer, [&]() -> Status {
    simdjson::dom::parser parser;
    std::string line;
    uint64_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (number == 1) {
        if (trim_white_space(line) != kHeader) return fail(bad_line(1, "not a nerivo export"));
        continue;
      }
      if (trim_white_space(line).empty()) continue;
      simdjson::dom::element doc;
      if (parser.parse(line).get(doc)) return fail(bad_line(number, "not JSON"));
      std::string_view table;
      simdjson::dom::object row;
      if (doc["table"].get_string().get(table) || doc["row"].get_object().get(row))
        return fail(bad_line(number, "expected {\"table\":...,\"row\":{...}}"));
      auto known = columns.find(table);
      if (known == columns.end()) return fail(bad_line(number, "unknown table"));

      // Names are checked against the table's own before they reach the SQL text.
      std::string sql = "INSERT INTO \"" + std::string(table) + "\" (";
      std::string params;
      int count = 0;
      for (const auto field : row) {
        if (!known->second.contains(field.key))
          return fail(bad_line(number, "unknown column " + std::string(field.key)));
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
      auto stmt = writer->cached(sql);
      if (!stmt) return fail(stmt.error());
      std::vector<std::string> keep_alive;
      keep_alive.reserve(static_cast<size_t>(count));
      int index = 0;
      for (const auto field : row) {
        if (!bind_json_value(*stmt, ++index, field.value, keep_alive))
          return fail(bad_line(number, "bad value for " + std::string(field.key)));
      }
      if (Status ran = stmt->run(); !ran) return fail(bad_line(number, ran.error().message()));
      if (sqlite3_changes(writer->db()) == 0) continue;  // already present
      ++rows;
    }
    if (number == 0) return fail(bad_line(1, "not a nerivo export"));
    return {};
  });
  if (!imported) return fail(imported.error());
  // New rows can change what the fact and keyword look-ups find.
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
  auto row = stmt->step();
  if (!row) return fail(row.error());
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
