// The export file that Transfer writes and reads, shared by every backend so
// that a store exported from one imports into the other:
//
//   {"format":"nerivo-export","version":1}
//   {"table":"memories","row":{"id":"…","tier":"episodic",…,"embedding_blob":{"blob_base64":"…"}}}
//   {"table":"links","row":{…}}   … people, channel_identities, beliefs, patterns
//
// A row holds the table's own columns, not the numbers a database hands out
// by itself (row ids, identity sequences). Values: null, integers, reals
// (shortest round-trip text), strings, and two wrapped forms:
// {"blob_base64":…} for bytes and {"text_base64":…} for a text that is not
// well-formed UTF-8 (JSON cannot carry it).
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace nerivo::transfer {

// Parents before children, so foreign keys hold while importing.
inline constexpr const char* kTables[] = {"memories", "links", "people", "channel_identities", "beliefs",
                                          "patterns"};
inline constexpr std::string_view kHeader = R"({"format":"nerivo-export","version":1})";

// Values as a row's JSON writes them.
void append_int(std::string& out, int64_t value);
void append_real(std::string& out, double value);
void append_text(std::string& out, std::string_view text);  // a string, or wrapped when not UTF-8
void append_blob(std::string& out, std::string_view bytes);

// One value of an imported row, decoded. `bytes` holds a text's or a blob's
// bytes (the wrapped forms decoded); `wrapped_text`: it came as text_base64,
// so it is not well-formed UTF-8.
struct Value {
  enum class Kind { Null, Int, Real, Text, Blob } kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
  bool wrapped_text = false;
};
// Nullopt when the JSON value is of a shape no export writes (an integer
// above int64, an array, an unknown wrapper, bad base64).
std::optional<Value> decode_value(simdjson::dom::element value);

// InvalidInput naming the line of the file.
CoreError bad_line(uint64_t line, std::string_view why);

// The export as it is being written: a temporary file beside the target
// (private to the owner: it holds every memory), renamed onto the target by
// finish() and removed on every other way out, so a failure leaves no
// partial file at the target.
class ExportFile {
 public:
  static Result<std::unique_ptr<ExportFile>> create(const std::string& target);
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  bool write(std::string_view bytes);
  CoreError write_error() const;
  // Flushed to the disk, closed, then renamed onto the target.
  Status finish();

 private:
  ExportFile(std::string target, std::string temporary, FILE* file)
      : target_(std::move(target)), temporary_(std::move(temporary)), file_(file) {}

  std::string target_;
  std::string temporary_;
  FILE* file_;
  int errno_ = 0;
  bool renamed_ = false;
};

// Checks an export's target path before anything is read: InvalidInput for
// an empty path or one holding a NUL.
Status check_export_path(std::string_view path);

// Checks an imported memory row's embedding_blob: a Storage error when its
// bytes are not an embedding the stores write or read.
Status check_imported_embedding(std::string_view blob);

// The rows of an export file, one at a time: the header line checked, blank
// lines skipped, a byte-order mark before the header allowed.
class ImportFile {
 public:
  // A Storage error for a file that cannot be read or a folder.
  static Result<std::unique_ptr<ImportFile>> open(std::string_view path);

  // The next row: false at the end. InvalidInput naming the line for a line
  // that is not one (a file without the header included). The table name
  // is one of kTables; the row's columns are not yet checked.
  Result<bool> next();
  std::string_view table() const { return table_; }
  simdjson::dom::object row() const { return row_; }
  uint64_t line() const { return number_; }

 private:
  explicit ImportFile(std::ifstream in) : in_(std::move(in)) {}

  std::ifstream in_;
  simdjson::dom::parser parser_;
  std::string text_;
  uint64_t number_ = 0;
  std::string_view table_;
  simdjson::dom::object row_;
};

}  // namespace nerivo::transfer
