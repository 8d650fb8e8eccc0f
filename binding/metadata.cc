/*
 * Converts Python dicts into metadata maps and metadata filters, checking types and limits along
 * the way. convert_optional_metadata walks the dict once: scalar turns each value into a
 * MetadataValue, json_of renders its JSON text, and a running estimate of the whole object's JSON
 * size is kept. convert_optional_where hands the dict to add_conditions, which recurses through
 * '$and' lists. Wrong types go through type_error and refused values through invalid; both return
 * false, so the checks chain with ||.
 */
#include "binding/metadata.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "binding/errors.h"
#include "binding/py_ref.h"
#include "core/util/json_writer.h"

namespace nerivo::binding {
namespace {

// Key length counts UTF-8 bytes. The depth starts at 0 for the top dict and grows by one per
// '$and', so 16 nested '$and' levels are accepted and a 17th is refused.
constexpr size_t kMaxKeyBytes = 256;
constexpr int kMaxFilterDepth = 16;

bool type_error(const char* name, const char* what, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s, got %.200s", name, what, Py_TYPE(got)->tp_name);
  return false;
}

bool invalid(const std::string& text) {
  raise_invalid_input(text);
  return false;
}

// The view points into the str's cached UTF-8 buffer and is valid only while the str lives; a str
// holding lone surrogates fails here.
bool utf8(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool key_text(PyObject* key, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(key)) return type_error(name, "metadata keys must be str", key);
  if (!utf8(key, out)) return false;
  // Example: a 300-byte key is refused, and the message quotes only its first 64 bytes.
  if (out.empty() || out.size() > kMaxKeyBytes || out.front() == '$') {
    return invalid(std::string("argument '") + name + "': metadata key '" +
                   std::string(out.substr(0, 64)) + "' must be 1 to " +
                   std::to_string(kMaxKeyBytes) + " bytes and not start with '$'");
  }
  return true;
}

// One scalar: str, bool (as 0/1), int (64-bit) or finite float.
bool scalar(PyObject* value, const char* name, MetadataValue& out) {
  // Tested before PyLong_Check because bool is a subclass of int; json_of still writes the value
  // as true or false.
  if (PyBool_Check(value)) {
    out = int64_t{value == Py_True ? 1 : 0};
    return true;
  }
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    // Overflow comes through the flag, not as an exception, so 2**63 becomes InvalidInputError
    // instead of OverflowError.
    if (overflow != 0) return invalid(std::string("argument '") + name + "': an int beyond 64 bits");
    out = static_cast<int64_t>(n);
    return true;
  }
  if (PyFloat_Check(value)) {
    const double d = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(d)) return invalid(std::string("argument '") + name + "': NaN or infinity");
    out = d;
    return true;
  }
  if (PyUnicode_Check(value)) {
    std::string_view text;
    if (!utf8(value, text)) return false;
    out = std::string(text);
    return true;
  }
  return type_error(name, "metadata values must be str, int, float or bool", value);
}

// The JSON text of one metadata value, as the metadata column stores it.
std::string json_of(PyObject* value, const MetadataValue& v) {
  JsonWriter w;
  // Decided from the Python object, because scalar has already turned a bool into the int 0 or 1.
  if (PyBool_Check(value)) return value == Py_True ? "true" : "false";
  if (const auto* text = std::get_if<std::string>(&v)) {
    w.string(*text);
    return std::move(w).str();
  }
  if (const auto* n = std::get_if<int64_t>(&v)) {
    w.number(*n);
    return std::move(w).str();
  }
  // repr's shortest round-trip form, always with a dot or an exponent, so it
  // reads back as a real (json_each types 1.0 as real, 1 as integer).
  char* text = PyOS_double_to_string(std::get<double>(v), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) return {};
  std::string out(text);
  PyMem_Free(text);
  return out;
}

// Conditions from nested '$and' lists are appended to the same out, so the whole filter becomes
// one flat list. Example: {'a': 1, '$and': [{'b': 2}]} yields the two conditions a == 1 and b ==
// 2.
bool add_conditions(PyObject* where, const char* name, MetadataFilter& out, int depth) {
  if (!PyDict_Check(where)) return type_error(name, "a filter must be a dict", where);
  if (depth > kMaxFilterDepth) return invalid(std::string("argument '") + name + "': filter nested too deeply");
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(where, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return type_error(name, "filter keys must be str", key);
    std::string_view k;
    if (!utf8(key, k)) return false;
    if (k == "$and") {
      if (!PyList_Check(value) && !PyTuple_Check(value))
        return type_error(name, "'$and' takes a list of filters", value);
      PyRef items(PySequence_Tuple(value));
      if (!items) return false;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        if (!add_conditions(PyTuple_GET_ITEM(items.get(), i), name, out, depth + 1)) return false;
      }
      continue;
    }
    // Any other key beginning with '$', such as '$or', is refused here instead of being read as a
    // metadata key.
    if (!k.empty() && k.front() == '$') {
      return invalid(std::string("argument '") + name + "': unsupported operator '" + std::string(k) +
                     "' (supported: key: value, key: {'$eq': value}, key: {'$in': [values]}, "
                     "'$and': [filters])");
    }
    MetadataCondition condition;
    if (!key_text(key, name, k)) return false;
    condition.key = std::string(k);
    // An operator dict must hold exactly one entry, so {'$eq': 1, '$in': [2]} is refused, and so
    // is {}.
    if (PyDict_Check(value)) {
      if (PyDict_GET_SIZE(value) != 1) {
        return invalid(std::string("argument '") + name + "': the condition on '" + condition.key +
                       "' must be one operator, {'$eq': value} or {'$in': [values]}");
      }
      PyObject* op = nullptr;
      PyObject* operand = nullptr;
      Py_ssize_t at = 0;
      PyDict_Next(value, &at, &op, &operand);
      std::string_view op_text;
      // A non-str operator is a TypeError, but a str that fails UTF-8 conversion keeps its own
      // error; the PyErr_Occurred test tells the two apart.
      if (!PyUnicode_Check(op) || !utf8(op, op_text)) {
        if (PyErr_Occurred()) return false;
        return type_error(name, "operators must be str", op);
      }
      // All three forms fill any_of: '$in' with each listed value, and '$eq' or a bare value with
      // a single one.
      if (op_text == "$in") {
        if (!PyList_Check(operand) && !PyTuple_Check(operand))
          return type_error(name, "'$in' takes a list of values", operand);
        PyRef values(PySequence_Tuple(operand));
        if (!values) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.get()); ++i) {
          MetadataValue v;
          if (!scalar(PyTuple_GET_ITEM(values.get(), i), name, v)) return false;
          condition.any_of.push_back(std::move(v));
        }
      } else if (op_text == "$eq") {
        MetadataValue v;
        if (!scalar(operand, name, v)) return false;
        condition.any_of.push_back(std::move(v));
      } else {
        return invalid(std::string("argument '") + name + "': unsupported operator '" +
                       std::string(op_text) + "' (supported: $eq, $in, $and)");
      }
    } else {
      MetadataValue v;
      if (!scalar(value, name, v)) return false;
      condition.any_of.push_back(std::move(v));
    }
    out.push_back(std::move(condition));
  }
  return true;
}

}  // namespace

bool convert_optional_metadata(PyObject* obj, const char* name, std::optional<Metadata>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyDict_Check(obj)) return type_error(name, "expected a dict", obj);
  // Checked before the walk, so an oversized dict is refused before any value is converted.
  if (static_cast<size_t>(PyDict_GET_SIZE(obj)) > kMaxMetadataKeys) {
    return invalid(std::string("argument '") + name + "': " + std::to_string(PyDict_GET_SIZE(obj)) +
                   " metadata keys, at most " + std::to_string(kMaxMetadataKeys));
  }
  Metadata metadata;
  // A running estimate of the JSON object's length: each pair adds its key, its JSON value and 4
  // bytes. Example: {'a': 1} counts 2 + 1 + 1 + 4 = 8, one more than the 7 bytes of {"a":1}, since
  // the last pair is charged a comma too.
  size_t bytes = 2;  // {}
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string_view k;
    if (!key_text(key, name, k)) return false;
    MetadataValue v;
    if (!scalar(value, name, v)) return false;
    std::string json = json_of(value, v);
    if (json.empty()) return false;
    bytes += k.size() + json.size() + 4;  // quotes, colon, comma
    if (bytes > kMaxMetadataBytes) {
      return invalid(std::string("argument '") + name + "': metadata larger than " +
                     std::to_string(kMaxMetadataBytes) +
                     " bytes as JSON; keep large content in the text, not in metadata");
    }
    metadata.insert_or_assign(std::string(k), std::move(json));
  }
  out = std::move(metadata);
  return true;
}

bool convert_optional_where(PyObject* obj, const char* name, std::optional<MetadataFilter>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  MetadataFilter filter;
  if (!add_conditions(obj, name, filter, 0)) return false;
  // A filter that yields no condition, from {} or from empty '$and' lists only, counts as no
  // filter.
  if (!filter.empty()) out = std::move(filter);
  return true;
}

}  // namespace nerivo::binding
