// Reading JSON columns: the per-thread simdjson On-Demand parser and the small
// typed readers the model's decoders share. Internal to core/model.
//
// Column texts come from SQLite without the padding simdjson needs, so each
// text is copied into a padded per-thread buffer first. The parser and buffer
// are reused by every decode on the thread; a document (and every string_view
// it hands out) is valid only until the next parse on the same thread.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/time.h"
#include "core/util/uuid.h"

namespace nerivo::json_read {

namespace od = simdjson::ondemand;

// Collects the first failure; every reader returns false once it has failed.
class Reader {
 public:
  // Parses `text` with this thread's parser. False (with the reason) on an
  // empty or structurally broken text.
  bool parse(std::string_view text, od::document& doc);

  // True when nothing but blanks follows the root value just consumed.
  bool at_end(od::document& doc);

  bool fail(std::string message);
  // False with simdjson's reason on error.
  bool check(simdjson::error_code ec) { return ec == simdjson::SUCCESS || fail_json(ec); }
  const std::string& error() const { return error_; }

  bool type_of(od::value& v, od::json_type& type) { return check(v.type().get(type)); }
  bool string(od::value& v, std::string_view& out, std::string_view what);
  bool string(od::value& v, std::string& out, std::string_view what);
  // A finite number, or NaN for null (how a non-finite float is written).
  bool float32(od::value& v, float& out, std::string_view what);
  bool uint32(od::value& v, uint32_t& out, std::string_view what);
  bool timestamp(od::value& v, Timestamp& out, std::string_view what);
  bool uuid(od::value& v, Uuid& out, std::string_view what);
  // Optional forms: null reads as absent.
  bool opt_string(od::value& v, std::optional<std::string>& out, std::string_view what);
  bool opt_timestamp(od::value& v, std::optional<Timestamp>& out, std::string_view what);
  bool opt_uuid(od::value& v, std::optional<Uuid>& out, std::string_view what);

  // Walks a value it does not use, so that broken JSON there still fails.
  bool skip(od::value& v);
  // Validates a value and appends it as compact JSON text.
  bool compact(od::value& v, std::string& out);

  // Tracks which of up to 32 known keys were seen; a repeat fails.
  bool mark(uint32_t& seen, int bit, std::string_view key) {
    const uint32_t m = uint32_t{1} << bit;
    if (seen & m) return fail_duplicate(key);
    seen |= m;
    return true;
  }
  bool require(uint32_t seen, int bit, std::string_view key) {
    return (seen & (uint32_t{1} << bit)) != 0 || fail_missing(key);
  }

 private:
  bool wrong_type(std::string_view what, std::string_view expected);
  bool fail_json(simdjson::error_code ec);
  bool fail_duplicate(std::string_view key);
  bool fail_missing(std::string_view key);
  std::string error_;
};

// Reads the exact compact text the model's encoders write (keys in their
// fixed order, no blanks, strings without escapes) straight from the column,
// without the parser. Any other shape, or any value it is unsure of, makes it
// give up, and the caller decodes with the parser instead: it changes how
// fast a stored row reads, never what is accepted or how it reads.
class Canonical {
 public:
  // Gives up at once on a text that is not valid UTF-8, as the parser
  // rejects those.
  explicit Canonical(std::string_view text);

  bool literal(std::string_view s);
  bool null() { return literal("null"); }
  bool string(std::string_view& out);
  bool string(std::string& out);
  bool float32(float& out);
  bool uint32(uint32_t& out);
  bool timestamp(Timestamp& out);
  bool uuid(Uuid& out);
  bool opt_string(std::optional<std::string>& out);
  bool opt_timestamp(std::optional<Timestamp>& out);
  bool opt_uuid(std::optional<Uuid>& out);
  // True when every byte was read.
  bool done() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

// Calls on_field(key, value) for every member of obj, in order; stops at the
// first failure (of the walk or of on_field).
template <class F>
bool for_fields(Reader& r, od::object& obj, F&& on_field) {
  for (auto item : obj) {
    od::field field;
    if (!r.check(std::move(item).get(field))) return false;
    std::string_view key;
    if (!r.check(field.unescaped_key().get(key))) return false;
    if (!on_field(key, field.value())) return false;
  }
  return true;
}

// Calls on_element(value) for every element of arr, in order; stops at the
// first failure.
template <class F>
bool for_elements(Reader& r, od::array& arr, F&& on_element) {
  for (auto item : arr) {
    od::value element;
    if (!r.check(std::move(item).get(element))) return false;
    if (!on_element(element)) return false;
  }
  return true;
}

}  // namespace nerivo::json_read
