/*
 * Reads JSON in two ways. Reader wraps a simdjson on-demand parse with per-type getters that
 * return a bool and record the first error message. Canonical is a hand-written scanner that
 * accepts only a narrow subset (unescaped strings, strictly formed numbers) and returns false
 * whenever input falls outside it. Reader::parse copies the text into a padded per-thread buffer,
 * so the document it yields points into that buffer and lasts only until the same thread parses
 * again. The optional getters check for null first, then fall through to the required getter. skip
 * and compact share one recursive walk.
 */
#include "core/model/json_read.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "core/util/json_writer.h"

namespace nerivo::json_read {
namespace {

// One parser and one padded copy buffer per thread: no allocation once the
// largest text seen so far fits.
struct ThreadState {
  od::parser parser;
  // The buffer only grows; capacity holds its size, which parse passes to the parser as the padded
  // length.
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

std::string quoted(std::string_view what) {
  std::string out;
  out.reserve(what.size() + 2);
  out += '`';
  out += what;
  out += '`';
  return out;
}

}  // namespace

bool Reader::parse(std::string_view text, od::document& doc) {
  ThreadState& s = thread_state();
  // simdjson may read past the end of the text, so the copy needs SIMDJSON_PADDING spare bytes,
  // which are zeroed below.
  const size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
  if (s.capacity < needed) {
    // Doubling keeps reallocations rare: a 1024-byte buffer asked for 1500 bytes, padding
    // included, grows to 2048.
    size_t grown = std::max({needed, s.capacity * 2, size_t{1024}});
    // The contents start uninitialised; only the copied text and its padding are ever written.
    s.buffer = std::make_unique_for_overwrite<char[]>(grown);
    s.capacity = grown;
  }
  std::memcpy(s.buffer.get(), text.data(), text.size());
  std::memset(s.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return check(s.parser.iterate(s.buffer.get(), text.size(), s.capacity).get(doc));
}

bool Reader::at_end(od::document& doc) {
  const char* location = nullptr;
  // Only an out-of-bounds location means the whole input was consumed. Any other result, whether
  // an error or a real location, counts as trailing characters.
  if (doc.current_location().get(location) == simdjson::OUT_OF_BOUNDS) return true;
  return fail("trailing characters after the JSON value");
}

bool Reader::fail(std::string message) {
  // Keeps the first message, so later failures that follow from it do not overwrite the real
  // cause.
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool Reader::fail_json(simdjson::error_code ec) {
  return fail(std::string("invalid JSON: ") + simdjson::error_message(ec));
}

bool Reader::wrong_type(std::string_view what, std::string_view expected) {
  std::string m = "invalid type for ";
  m += quoted(what);
  m += ": expected ";
  m += expected;
  return fail(std::move(m));
}

bool Reader::string(od::value& v, std::string_view& out, std::string_view what) {
  od::json_type t{};
  if (!type_of(v, t)) return false;
  // The type is checked before get_string so that a non-string gets a message naming the field
  // instead of a generic parser error.
  if (t != od::json_type::string) return wrong_type(what, "a string");
  return check(v.get_string().get(out));
}

bool Reader::string(od::value& v, std::string& out, std::string_view what) {
  std::string_view view;
  if (!string(v, view, what)) return false;
  out.assign(view);
  return true;
}

bool Reader::float32(od::value& v, float& out, std::string_view what) {
  od::json_type t{};
  if (!type_of(v, t)) return false;
  if (t == od::json_type::null) {
    // Non-finite floats are written as null; reading them back as NaN keeps
    // such a record readable instead of failing the whole row.
    bool is_null = false;
    if (!check(v.is_null().get(is_null))) return false;
    if (!is_null) return fail("invalid JSON: bad literal");
    out = std::numeric_limits<float>::quiet_NaN();
    return true;
  }
  if (t != od::json_type::number) return wrong_type(what, "a number");
  double d = 0;
  if (!check(v.get_double().get(d))) return false;
  // Narrowing from double rounds to the nearest float, so precision beyond float's can be lost.
  out = static_cast<float>(d);
  return true;
}

bool Reader::uint32(od::value& v, uint32_t& out, std::string_view what) {
  od::json_type t{};
  if (!type_of(v, t)) return false;
  if (t != od::json_type::number) return wrong_type(what, "an unsigned integer");
  uint64_t n = 0;
  // Every get_uint64 failure, such as a negative or fractional number, and any value above
  // 4294967295 produce the same message.
  if (v.get_uint64().get(n) != simdjson::SUCCESS || n > std::numeric_limits<uint32_t>::max())
    return fail("invalid value for " + quoted(what) + ": expected an unsigned 32-bit integer");
  out = static_cast<uint32_t>(n);
  return true;
}

bool Reader::timestamp(od::value& v, Timestamp& out, std::string_view what) {
  std::string_view text;
  if (!string(v, text, what)) return false;
  auto t = parse_rfc3339(text);
  if (!t) return fail("invalid timestamp for " + quoted(what) + ": " + std::string(text));
  out = *t;
  return true;
}

bool Reader::uuid(od::value& v, Uuid& out, std::string_view what) {
  std::string_view text;
  if (!string(v, text, what)) return false;
  auto id = Uuid::parse(text);
  if (!id) return fail("invalid UUID for " + quoted(what) + ": " + std::string(text));
  out = *id;
  return true;
}

namespace {
// Consumes v only when it is null. Otherwise out is left untouched and was_null is false, so the
// caller still reads the value from v.
template <class T>
bool read_null(Reader& r, od::value& v, std::optional<T>& out, bool& was_null) {
  od::json_type t{};
  if (!r.type_of(v, t)) return false;
  was_null = t == od::json_type::null;
  if (was_null) {
    bool is_null = false;
    if (!r.check(v.is_null().get(is_null))) return false;
    // The type said null, but the literal is not exactly null.
    if (!is_null) return r.fail("invalid JSON: bad literal");
    out.reset();
  }
  return true;
}
}  // namespace

bool Reader::opt_string(od::value& v, std::optional<std::string>& out, std::string_view what) {
  bool was_null;
  if (!read_null(*this, v, out, was_null)) return false;
  if (was_null) return true;
  // emplace engages out before parsing, so out stays engaged, possibly empty, if the string read
  // fails.
  return string(v, out.emplace(), what);
}

bool Reader::opt_timestamp(od::value& v, std::optional<Timestamp>& out, std::string_view what) {
  bool was_null;
  if (!read_null(*this, v, out, was_null)) return false;
  if (was_null) return true;
  return timestamp(v, out.emplace(), what);
}

bool Reader::opt_uuid(od::value& v, std::optional<Uuid>& out, std::string_view what) {
  bool was_null;
  if (!read_null(*this, v, out, was_null)) return false;
  if (was_null) return true;
  return uuid(v, out.emplace(), what);
}

namespace {

// One walk for both skip and compact; `out` is null when only validating.
bool walk(Reader& r, od::value& v, std::string* out) {
  od::json_type t{};
  if (!r.type_of(v, t)) return false;
  switch (t) {
    // Each element and field is iterated even when skipping. On-demand values advance the parser
    // only as they are read.
    case od::json_type::array: {
      od::array a;
      if (!r.check(v.get_array().get(a))) return false;
      if (out) out->push_back('[');
      bool first = true;
      for (auto element : a) {
        od::value ev;
        if (!r.check(std::move(element).get(ev))) return false;
        if (out && !first) out->push_back(',');
        first = false;
        if (!walk(r, ev, out)) return false;
      }
      if (out) out->push_back(']');
      return true;
    }
    case od::json_type::object: {
      od::object o;
      if (!r.check(v.get_object().get(o))) return false;
      if (out) out->push_back('{');
      bool first = true;
      for (auto field : o) {
        od::field f;
        if (!r.check(std::move(field).get(f))) return false;
        std::string_view key;
        // The key is decoded here and re-escaped by append_json_string, so compact output can
        // spell escapes differently from the input.
        if (!r.check(f.unescaped_key().get(key))) return false;
        if (out) {
          if (!first) out->push_back(',');
          append_json_string(*out, key);
          out->push_back(':');
        }
        first = false;
        if (!walk(r, f.value(), out)) return false;
      }
      if (out) out->push_back('}');
      return true;
    }
    case od::json_type::number: {
      // The token is taken before get_double reads it, and it is copied verbatim: 1.50 stays 1.50,
      // and large integers keep all their digits. Trailing whitespace in the token is trimmed
      // below.
      std::string_view token = v.raw_json_token();
      double d = 0;  // validates the token; big integers read as doubles too
      if (!r.check(v.get_double().get(d))) return false;
      if (out) {
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t' ||
                                  token.back() == '\n' || token.back() == '\r'))
          token.remove_suffix(1);
        out->append(token);
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (!r.check(v.get_string().get(s))) return false;
      if (out) append_json_string(*out, s);
      return true;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (!r.check(v.get_bool().get(b))) return false;
      if (out) *out += b ? "true" : "false";
      return true;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (!r.check(v.is_null().get(is_null))) return false;
      if (!is_null) return r.fail("invalid JSON: bad literal");
      if (out) *out += "null";
      return true;
    }
  }
  // Reached only for a type value that none of the cases above handles.
  return r.fail("invalid JSON: unknown value type");
}

}  // namespace

bool Reader::skip(od::value& v) { return walk(*this, v, nullptr); }

bool Reader::compact(od::value& v, std::string& out) { return walk(*this, v, &out); }

bool Reader::fail_duplicate(std::string_view key) { return fail("duplicate field " + quoted(key)); }

bool Reader::fail_missing(std::string_view key) { return fail("missing field " + quoted(key)); }

// ---- Canonical ----

Canonical::Canonical(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
  // A null cursor makes every reader return false, so text that is not valid UTF-8 is never
  // accepted here.
  if (!simdjson::validate_utf8(text.data(), text.size())) p_ = nullptr;  // every read fails
}

bool Canonical::literal(std::string_view s) {
  // An exact byte match at the cursor; the cursor moves only when the match succeeds.
  if (!p_ || static_cast<size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0)
    return false;
  p_ += s.size();
  return true;
}

bool Canonical::string(std::string_view& out) {
  // Yields the raw bytes between the quotes. Because escapes and control characters are refused,
  // those bytes equal the decoded string, and out can view the input directly.
  if (!p_ || p_ == end_ || *p_ != '"') return false;
  const char* start = p_ + 1;
  for (const char* q = start; q != end_; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    if (c == '\\' || c < 0x20) return false;  // escapes and raw controls: the parser decides
  }
  return false;
}

bool Canonical::string(std::string& out) {
  std::string_view view;
  if (!string(view)) return false;
  out.assign(view);
  return true;
}

namespace {
const char* skip_digits(const char* q, const char* end) {
  while (q != end && *q >= '0' && *q <= '9') ++q;
  return q;
}
}  // namespace

bool Canonical::float32(float& out) {
  if (!p_) return false;
  // JSON's number grammar, checked here because from_chars is looser. The
  // length and exponent limits keep every accepted number well inside the
  // double range, where both readings round the same (correctly).
  const char* q = p_;
  if (q != end_ && *q == '-') ++q;
  if (q == end_) return false;
  // A leading 0 consumes only that digit: given "01", the 0 is read and the cursor stops before
  // the 1.
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    q = skip_digits(q, end_);
  } else {
    return false;
  }
  if (q != end_ && *q == '.') {
    const char* digits = ++q;
    q = skip_digits(q, end_);
    if (q == digits) return false;
  }
  if (q != end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    const char* digits = q;
    q = skip_digits(q, end_);
    // At most two exponent digits are allowed: 1e99 passes and 1e100 is refused.
    if (q == digits || q - digits > 2) return false;
  }
  // A number longer than 32 characters is refused, even if the grammar would accept it.
  if (q - p_ > 32) return false;
  double d = 0;
  auto [ptr, ec] = std::from_chars(p_, q, d);
  if (ec != std::errc{} || ptr != q) return false;
  out = static_cast<float>(d);
  p_ = q;
  return true;
}

bool Canonical::uint32(uint32_t& out) {
  if (!p_ || p_ == end_) return false;
  const char* q = p_;
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    q = skip_digits(q, end_);
  } else {
    return false;
  }
  // Ten digits keep n below 10^10, so the 64-bit sum cannot overflow before the 32-bit bound
  // check: 4294967295 passes and 4294967296 fails.
  if (q - p_ > 10) return false;
  // A fraction or exponent is refused outright, so "1.0" is not read as 1 followed by leftover
  // text.
  if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;  // not an integer
  uint64_t n = 0;
  for (const char* d = p_; d != q; ++d) n = n * 10 + static_cast<uint64_t>(*d - '0');
  if (n > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(n);
  p_ = q;
  return true;
}

bool Canonical::timestamp(Timestamp& out) {
  const char* at = p_;
  std::string_view text;
  if (!string(text)) return false;
  auto t = parse_rfc3339(text);
  if (!t) {
    // Restores the cursor so that a string which is not a timestamp leaves the input where it was.
    // A failed string read never moves it.
    p_ = at;
    return false;
  }
  out = *t;
  return true;
}

bool Canonical::uuid(Uuid& out) {
  const char* at = p_;
  std::string_view text;
  if (!string(text)) return false;
  auto id = Uuid::parse(text);
  if (!id) {
    p_ = at;
    return false;
  }
  out = *id;
  return true;
}

bool Canonical::opt_string(std::optional<std::string>& out) {
  // A null clears out. Otherwise out is emplaced and parsed, and it stays engaged if that parse
  // fails.
  if (null()) {
    out.reset();
    return true;
  }
  return string(out.emplace());
}

bool Canonical::opt_timestamp(std::optional<Timestamp>& out) {
  if (null()) {
    out.reset();
    return true;
  }
  return timestamp(out.emplace());
}

bool Canonical::opt_uuid(std::optional<Uuid>& out) {
  if (null()) {
    out.reset();
    return true;
  }
  return uuid(out.emplace());
}

}  // namespace nerivo::json_read
