/*
 * Writes and reads the JSON Lines export. Exporting uses ExportFile: create opens a hidden
 * temporary beside the target, write is called once per line, and finish syncs the file and
 * renames it onto the target; the destructor removes the temporary on any path without a
 * successful finish. Rows are built with the append_ encoders, which wrap bytes and text that is
 * not UTF-8 in base64 objects. Importing uses ImportFile: open, then next until it returns false,
 * reading table() and row() between calls, with decode_value turning each column back into a
 * Value.
 */
#include "core/storage/transfer_file.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/model/embedding_blob.h"
#include "core/util/json_writer.h"
#include "core/util/text.h"

namespace nerivo::transfer {
namespace {

std::string base64(std::string_view bytes) {
  // Four characters per three bytes, rounded up: 5 bytes give 4*((5+2)/3) = 8 characters, padding
  // included.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // n is the count of characters EVP_EncodeBlock wrote.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  // Only padded base64 is accepted, so the length must be a multiple of 4.
  if (text.size() % 4 != 0) return std::nullopt;
  // Every 4 characters decode to at most 3 bytes: 8 characters give a 6-byte buffer.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as data bytes.
  size_t padding = 0;
  // Trimming the padding: "QQ==" makes EVP report 3 bytes, and its two '=' leave 1 real byte.
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

void append_int(std::string& out, int64_t value) {
  char buf[24];
  // 24 characters hold any int64, including the 20 of its minimum.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_real(std::string& out, double value) {
  char buf[32];
  // to_chars with no format writes the shortest text that reads back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    // The wrapped form makes decode_value set wrapped_text on the way back in.
    out += R"({"text_base64":")" + base64(text) + "\"}";
  }
}

void append_blob(std::string& out, std::string_view bytes) {
  out += R"({"blob_base64":")" + base64(bytes) + "\"}";
}

std::optional<Value> decode_value(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  Value out;
  switch (value.type()) {
    case element_type::NULL_VALUE:
      // JSON null becomes the default Value, of kind Null.
      return out;
    case element_type::STRING:
      out.kind = Value::Kind::Text;
      out.bytes = std::string_view(value.get_string().value_unsafe());
      return out;
    case element_type::INT64:
      out.kind = Value::Kind::Int;
      out.integer = value.get_int64().value_unsafe();
      return out;
    case element_type::DOUBLE:
      out.kind = Value::Kind::Real;
      out.real = value.get_double().value_unsafe();
      return out;
    case element_type::OBJECT: {
      simdjson::dom::object obj = value.get_object().value_unsafe();
      // A wrapper has exactly one member, whose value is a base64 string; anything else is
      // refused.
      if (obj.size() != 1) return std::nullopt;
      const auto field = *obj.begin();
      std::string_view encoded;
      if (field.value.get_string().get(encoded)) return std::nullopt;
      auto bytes = unbase64(encoded);
      if (!bytes) return std::nullopt;
      out.bytes = std::move(*bytes);
      // The key is checked after decoding, so bad base64 under any key also yields nullopt.
      if (field.key == "blob_base64") {
        out.kind = Value::Kind::Blob;
      } else if (field.key == "text_base64") {
        out.kind = Value::Kind::Text;
        out.wrapped_text = true;
      } else {
        return std::nullopt;
      }
      return out;
    }
    // simdjson types integers above INT64_MAX as UINT64, so they are refused here.
    default:  // UINT64 (above any stored integer), arrays, booleans
      return std::nullopt;
  }
}

CoreError bad_line(uint64_t line, std::string_view why) {
  return CoreError::invalid_input("line " + std::to_string(line) + ": " + std::string(why));
}

// ---- Writing ----

Status check_imported_embedding(std::string_view blob) {
  if (is_embedding_blob(blob)) return {};
  return storage_error("invalid embedding_blob: " + std::to_string(blob.size()) +
                       " bytes are not an embedding this store writes or reads");
}

Status check_export_path(std::string_view path) {
  if (path.empty()) return fail(CoreError::invalid_input("no export path given"));
  if (path.find('\0') != std::string_view::npos)
    return fail(CoreError::invalid_input("export path contains a NUL character"));
  return {};
}

Result<std::unique_ptr<ExportFile>> ExportFile::create(const std::string& target) {
  struct stat st {};
  // A failing stat (no target yet) passes; only an existing folder is refused.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return storage_error("cannot write " + target + ": it is a folder");
  const std::filesystem::path path(target);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // Beside the target, so the final rename stays on one file system, under
  // a name nobody can guess. mkostemp creates it with mode 0600 and O_EXCL.
  std::string name = (folder / ("." + path.filename().string() + ".export-XXXXXX")).string();
  // mkostemp replaces the Xs in place: "out/a.jsonl" gives "out/.a.jsonl.export-" plus six random
  // characters.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return storage_error("cannot write " + target + ": " + std::strerror(errno));
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // errno is saved before close and unlink, which may overwrite it.
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return storage_error("cannot write " + target + ": " + std::strerror(error));
  }
  return std::unique_ptr<ExportFile>(new ExportFile(target, std::move(name), file));
}

ExportFile::~ExportFile() {
  if (file_ != nullptr) std::fclose(file_);
  // finish sets renamed_ after a successful rename, so only then does the temporary survive.
  if (!renamed_) ::unlink(temporary_.c_str());
}

bool ExportFile::write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return true;
  // The errno of the last failed write is kept for write_error.
  errno_ = errno;
  return false;
}

CoreError ExportFile::write_error() const {
  // EIO stands in when a short write left no errno.
  return CoreError::storage("cannot write " + target_ + ": " + std::strerror(errno_ ? errno_ : EIO));
}

Status ExportFile::finish() {
  // Flush and fsync put the data on disk before the rename makes it visible at the target.
  if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) errno_ = errno;
  const bool closed = std::fclose(file_) == 0;
  // Nulling file_ keeps the destructor from closing it a second time.
  file_ = nullptr;
  // An earlier flush or sync error is kept ahead of the close's.
  if (!closed && errno_ == 0) errno_ = errno;
  if (errno_ != 0) return fail(write_error());
  // The temporary sits in the target's folder, so rename replaces the target in one step.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    errno_ = errno;
    return fail(write_error());
  }
  renamed_ = true;
  return {};
}

// ---- Reading ----

Result<std::unique_ptr<ImportFile>> ImportFile::open(std::string_view path) {
  const std::string source(path);
  std::error_code ec;
  // With an error code, a path that cannot be examined is not a folder here; the stream open below
  // then reports it.
  if (std::filesystem::is_directory(source, ec))
    return storage_error("cannot read " + source + ": it is a folder, not an export");
  std::ifstream in(source, std::ios::binary);
  if (!in) return storage_error("cannot read " + source);
  return std::unique_ptr<ImportFile>(new ImportFile(std::move(in)));
}

Result<bool> ImportFile::next() {
  while (std::getline(in_, text_)) {
    ++number_;
    if (number_ == 1) {
      // Editors on some systems start a UTF-8 file with a byte-order mark.
      std::string_view first(text_);
      if (first.starts_with("\xEF\xBB\xBF")) first.remove_prefix(3);
      if (trim_white_space(first) != kHeader) return fail(bad_line(1, "not a nerivo export"));
      continue;
    }
    if (trim_white_space(text_).empty()) continue;
    simdjson::dom::element doc;
    // The parser and text_ are reused, so row_ stays valid only until the next call.
    if (parser_.parse(text_).get(doc)) return fail(bad_line(number_, "not JSON"));
    std::string_view table;
    if (doc["table"].get_string().get(table) || doc["row"].get_object().get(row_))
      return fail(bad_line(number_, "expected {\"table\":...,\"row\":{...}}"));
    table_ = {};
    for (const char* known : kTables) {
      // table_ points at the static name in kTables, not at text_, which the next line overwrites.
      if (table == known) table_ = known;
    }
    if (table_.empty()) return fail(bad_line(number_, "unknown table"));
    return true;
  }
  // An empty file never reached the header check, so it is refused here.
  if (number_ == 0) return fail(bad_line(1, "not a nerivo export"));
  return false;
}

}  // namespace nerivo::transfer
