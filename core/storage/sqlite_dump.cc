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
// or column than ours, and each row, once inserted, is read back through the
// store's own row readers, so a file can hold nothing the store would later
// fail to read. The import runs in one transaction: all rows or none.
//
// The export is written to a private temporary file beside the target and
// renamed onto it at the end; it refuses to land on any file of the store.
#include <openssl/evp.h>
#include <simdjson.h>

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

#include "core/model/embedding_blob.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/json_writer.h"
#include "core/util/text.h"
#include "core/util/try.h"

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

// The export as it is being written: a temporary file beside the target,
// renamed onto it by finish() and removed on every other way out.
class ExportFile {
 public:
  static Result<std::unique_ptr<ExportFile>> create(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return storage_error("cannot write " + target + ": it is a folder");
    const std::filesystem::path path(target);
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string name = (folder / ("." + path.filename().string() + ".export-XXXXXX")).string();
    // mkostemp creates the file with mode 0600 and O_EXCL.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return storage_error("cannot write " + target + ": " + std::strerror(errno));
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
      const int error = errno;
      ::close(fd);
      ::unlink(name.c_str());
      return storage_error("cannot write " + target + ": " + std::strerror(error));
    }
    return std::unique_ptr<ExportFile>(new ExportFile(target, std::move(name), file));
  }

  ~ExportFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!renamed_) ::unlink(temporary_.c_str());
  }
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  bool write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return true;
    errno_ = errno;
    return false;
  }
  CoreError write_error() const {
    return CoreError::storage("cannot write " + target_ + ": " + std::strerror(errno_ ? errno_ : EIO));
  }

  // Flushed to the disk, closed, then renamed onto the target.
  Status finish() {
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) errno_ = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed && errno_ == 0) errno_ = errno;
    if (errno_ != 0) return fail(write_error());
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      errno_ = errno;
      return fail(write_error());
    }
    renamed_ = true;
    return {};
  }

 private:
  ExportFile(std::string target, std::string temporary, FILE* file)
      : target_(std::move(target)), temporary_(std::move(temporary)), file_(file) {}

  std::string target_;
  std::string temporary_;
  FILE* file_;
  int errno_ = 0;
  bool renamed_ = false;
};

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
    if (!is_embedding_blob(std::string_view(p ? p : "", n)))
      return storage_error("invalid embedding_blob: " + std::to_string(n) +
                           " bytes are not an embedding this store writes or reads");
  }
  return {};
}

}  // namespace

Result<uint64_t> SqliteStore::export_jsonl(std::string_view path) {
  if (path.empty()) return fail(CoreError::invalid_input("no export path given"));
  if (path.find('\0') != std::string_view::npos)
    return fail(CoreError::invalid_input("export path contains a NUL character"));
  const std::string target(path);
  NERIVO_RETURN_IF_ERROR(refuse_own_file(target, db_file_));

  // Beside the target, so the final rename stays on one file system; under
  // a name nobody can guess and readable by the owner alone, since it holds
  // every memory before it becomes the export.
  NERIVO_ASSIGN_OR_RETURN(auto temporary, ExportFile::create(target));
  ExportFile& out = *temporary;
  if (!out.write(std::string(kHeader) + "\n")) return fail(out.write_error());
  uint64_t rows = 0;
  {
    // One read transaction: every table from the same moment.
    sqlite::ConnectionLease reader = acquire_reader();
    NERIVO_RETURN_IF_ERROR(reader->exec("BEGIN"));
    Status read_all = [&]() -> Status {
      std::string line;
      for (const char* table : kTables) {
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
  const std::string source(path);
  std::error_code ec;
  if (std::filesystem::is_directory(source, ec))
    return fail(CoreError::storage("cannot read " + source + ": it is a folder, not an export"));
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
        // Editors on some systems start a UTF-8 file with a byte-order mark.
        std::string_view first(line);
        if (first.starts_with("\xEF\xBB\xBF")) first.remove_prefix(3);
        if (trim_white_space(first) != kHeader) return fail(bad_line(1, "not a nerivo export"));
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
      std::set<std::string_view> named;
      int count = 0;
      for (const auto field : row) {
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
      std::vector<std::string> keep_alive;
      keep_alive.reserve(static_cast<size_t>(count));
      int index = 0;
      for (const auto field : row) {
        if (!bind_json_value(stmt, ++index, field.value, keep_alive))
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
    if (number == 0) return fail(bad_line(1, "not a nerivo export"));
    return {};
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
