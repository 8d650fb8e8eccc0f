// A compact JSON writer: no blanks, keys in the order written, 32-bit floats
// as their shortest round-trip text (null when not finite).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerivo {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  JsonWriter& number(float f);
  JsonWriter& number(uint64_t n);
  JsonWriter& number(int64_t n);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // A value that is already JSON text, written as it is.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends s as a JSON string literal (quotes and escapes included).
void append_json_string(std::string& out, std::string_view s);
// Appends the shortest text that reads back as f; "null" when not finite.
void append_json_float(std::string& out, float f);
// Appends a JSON array of the items as string literals.
void append_json_string_array(std::string& out, std::span<const std::string> items);

}  // namespace nerivo
