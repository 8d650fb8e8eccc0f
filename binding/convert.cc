/*
 * Binds the arguments of a Python call to a method's named parameters and converts argument
 * objects into C++ values. `bind_arguments`, in its vectorcall and tuple/dict forms, fills a span
 * of borrowed references in signature order and raises errors worded like the interpreter's own.
 * The `convert_*` functions then turn each object into a text view, path, float, integer, bool,
 * embedding, UUID or timestamp, setting a Python error on failure. `fail_argument` rewords a plain
 * TypeError so that it names the argument. Text results are views into the str's cached UTF-8 data
 * and are valid only while that object lives.
 */
#include "binding/convert.h"
#include "binding/errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <datetime.h>

#include <chrono>

#include "binding/py_ref.h"

namespace nerivo::binding {
namespace {

// ---- Binding ----

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own wording
// for missing arguments of Python functions.
std::string quoted_list(std::span<const char* const> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names take " and " with no comma; with three or more, only the last separator is ", and
    // ".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  const size_t most = sig.names.size();
  // With no optional parameters the count is exact; otherwise a range is given. For example, 1
  // required of 3 with 4 given yields "takes from 1 to 3 positional arguments but 4 were given".
  if (sig.required == most) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                 sig.method, most, most == 1 ? "" : "s", given, given == 1 ? "was" : "were");
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                 sig.method, sig.required, most, given, given == 1 ? "was" : "were");
  }
}

bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.method);
    return false;
  }
  for (size_t i = 0; i < sig.names.size(); ++i) {
    // Compares code points, so a key that has no UTF-8 form simply differs.
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) != 0) continue;
    // A non-null slot was filled by position or by an earlier keyword.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.method,
                   sig.names[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  // `%U` needs a str, which the check at the top guarantees.
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.method, key);
  return false;
}

bool bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     std::span<PyObject*> out) {
  // Cleared so that parameters not passed read as nullptr for `check_required` and the optional
  // converters.
  std::fill(out.begin(), out.end(), nullptr);
  if (static_cast<size_t>(nargs) > sig.names.size()) {
    raise_too_many_positional(sig, nargs);
    return false;
  }
  std::copy_n(args, nargs, out.begin());
  return true;
}

bool check_required(const Signature& sig, std::span<PyObject*> out) {
  std::vector<const char*> missing;
  // Only the first `sig.required` slots are checked, so required names must come first in
  // `sig.names`.
  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (missing.empty()) return true;
  const std::string list = quoted_list(missing);
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.method,
               missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
  return false;
}

// ---- Conversion ----

const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// Replaces a pending TypeError by "argument 'NAME': <its message>". Only the
// exact class: a subclass raised by user code keeps its identity.
void reword_type_error(const char* name) {
  PyObject* original = PyErr_GetRaisedException();
  if (original == nullptr) return;
  // Exact type match, so a subclass raised by user code keeps its identity.
  if (!Py_IS_TYPE(original, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyErr_SetRaisedException(original);
    return;
  }
  PyObject* text = PyObject_Str(original);
  if (text == nullptr) {
    // Cannot read the message: raise the original rather than a new error.
    PyErr_Clear();
    PyErr_SetRaisedException(original);
    return;
  }
  // If the new message cannot be built, the original is dropped and the error from formatting
  // stays pending.
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  if (message == nullptr) {
    Py_DECREF(original);
    return;
  }
  PyObject* replacement = PyObject_CallOneArg(PyExc_TypeError, message);
  Py_DECREF(message);
  if (replacement == nullptr) {
    Py_DECREF(original);
    return;
  }
  // Keep what the original was chained to; the original itself says nothing more.
  PyException_SetCause(replacement, PyException_GetCause(original));
  PyException_SetContext(replacement, PyException_GetContext(original));
  Py_DECREF(original);
  PyErr_SetRaisedException(replacement);
}

// Returns false so callers can write `return fail_argument(name);`.
bool fail_argument(const char* name) {
  reword_type_error(name);
  return false;
}

bool is_numpy_bool(PyObject* obj) {
  // NumPy is not a dependency of the module, so its scalar type is recognised
  // by name: "numpy.bool_" before NumPy 2, "numpy.bool" since.
  for (PyTypeObject* t = Py_TYPE(obj); t != nullptr; t = t->tp_base) {
    const char* n = t->tp_name;
    if (std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0) return true;
  }
  return false;
}

bool to_double(PyObject* obj, double& out) {
  // -1.0 is also a valid result, so only a pending error marks failure. Objects with `__float__`
  // or `__index__` are accepted.
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out) {
  // Positional arguments are bound first, so a keyword naming an already-filled slot is caught as
  // a duplicate.
  if (!bind_positional(sig, args, nargs, out)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // In the vectorcall layout, keyword values follow the positional ones in `args`, in
      // `kwnames` order.
      if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_required(sig, out);
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  // The address of item 0 is the start of the tuple's item array.
  if (!bind_positional(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

float narrow_to_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and 2^128: from here on, rounding goes to infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  const double magnitude = std::fabs(value);
  // Clamps by hand instead of casting an out-of-range double, which C++ leaves undefined.
  // 3.40282350e38 lies above FLT_MAX but below the halfway point and becomes FLT_MAX, while 1e39
  // becomes infinity. NaN and infinities fall through to the plain cast.
  if (magnitude > kMax && !std::isinf(value)) {
    const double rounded = magnitude >= kOverflow ? std::numeric_limits<double>::infinity() : kMax;
    return static_cast<float>(std::copysign(rounded, value));
  }
  return static_cast<float>(value);
}

bool convert_text(PyObject* obj, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", type_name(obj));
    return fail_argument(name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);  // lone surrogate → UnicodeEncodeError
  if (data == nullptr) return fail_argument(name);
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool convert_path(PyObject* obj, const char* name, std::string& out) {
  // `PyOS_FSPath` may return bytes, which then fail `convert_text`'s str check.
  PyRef path(PyOS_FSPath(obj));  // str or os.PathLike; bytes are refused below
  if (!path) return fail_argument(name);
  std::string_view text;
  if (!convert_text(path.get(), name, text)) return false;
  // A NUL would cut the path short wherever it is passed as a C string.
  if (text.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return fail_argument(name);
  }
  out.assign(text);
  return true;
}

bool convert_optional_text(PyObject* obj, const char* name, std::optional<std::string_view>& out) {
  // Reset first so an absent or None argument leaves `out` empty.
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::string_view text;
  if (!convert_text(obj, name, text)) return false;
  out = text;
  return true;
}

bool convert_f32(PyObject* obj, const char* name, float& out) {
  double value;
  if (!to_double(obj, value)) return fail_argument(name);
  out = narrow_to_f32(value);
  return true;
}

bool convert_optional_f32(PyObject* obj, const char* name, std::optional<float>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  float value;
  if (!convert_f32(obj, name, value)) return false;
  out = value;
  return true;
}

bool convert_u64(PyObject* obj, const char* name, uint64_t& out) {
  // Refuses floats. A negative int raises OverflowError, which is not a TypeError and so is not
  // reworded.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return fail_argument(name);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // -1 converted to unsigned is also ULLONG_MAX, so only a pending error marks failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_argument(name);
  out = value;
  return true;
}

bool convert_bool(PyObject* obj, const char* name, bool& out) {
  // Only Python and NumPy bools are accepted; an int such as 1 is refused.
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return fail_argument(name);
    out = truth != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "expected bool, got %.200s", type_name(obj));
  return fail_argument(name);
}

bool convert_optional_embedding(PyObject* obj, const char* name, std::optional<Embedding>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  // A str is a sequence too, of one-character strs; refuse it outright.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of numbers, got %.200s", type_name(obj));
    return fail_argument(name);
  }
  Embedding values;
  // The length only sizes the buffer: a sequence without one is still read,
  // and a claimed length is not trusted beyond a modest reservation.
  const Py_ssize_t length = PySequence_Size(obj);
  if (length < 0) {
    PyErr_Clear();
  } else {
    // The reservation is capped at 65536 elements.
    values.reserve(std::min<size_t>(static_cast<size_t>(length), size_t{1} << 16));
  }
  PyRef iterator(PyObject_GetIter(obj));
  if (!iterator) return fail_argument(name);
  // `PyIter_Next` returns nullptr both at the end and on error; the check after the loop tells
  // them apart.
  while (PyRef item{PyIter_Next(iterator.get())}) {
    double value;
    if (!to_double(item.get(), value)) return fail_argument(name);
    values.push_back(narrow_to_f32(value));
  }
  if (PyErr_Occurred()) return fail_argument(name);
  out = std::move(values);
  return true;
}

bool convert_optional_uuid(PyObject* obj, const char* name, std::optional<Uuid>& out) {
  std::optional<std::string_view> text;
  if (!convert_optional_text(obj, name, text)) return false;
  out.reset();
  if (!text) return true;
  // An empty optional from `parse` means the text was rejected; the reason goes out through the
  // errors.h helper.
  out = Uuid::parse(*text);
  if (!out) {
    raise_invalid_input("Invalid UUID: " + Uuid::describe_parse_error(*text));
    return false;
  }
  return true;
}

namespace {

// The datetime C API, imported once; the interpreter lock serialises the first use.
bool datetime_api_ready() {
  // `PyDateTime_IMPORT` sets `PyDateTimeAPI`; on failure it stays null with an import error
  // pending.
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

bool fail_timestamp_value(const char* name, const std::string& why) {
  PyErr_Format(PyExc_ValueError, "argument '%s': %s", name, why.c_str());
  return false;
}

// Seconds east of UTC of an aware datetime, 0 for a naive one.
bool utc_offset_seconds(PyObject* obj, int64_t& out) {
  out = 0;
  PyRef offset(PyObject_CallMethod(obj, "utcoffset", nullptr));
  if (!offset) return false;
  if (offset.get() == Py_None) return true;
  if (!PyDelta_Check(offset.get())) {
    PyErr_SetString(PyExc_TypeError, "utcoffset() did not return a timedelta");
    return false;
  }
  // A timedelta keeps seconds in 0..86399 with the sign in the days. UTC-5 is days=-1,
  // seconds=68400, giving -86400 + 68400 = -18000.
  out = int64_t{PyDateTime_DELTA_GET_DAYS(offset.get())} * 86400 +
        PyDateTime_DELTA_GET_SECONDS(offset.get());
  return true;
}

}  // namespace

bool convert_optional_timestamp(PyObject* obj, const char* name, std::optional<Timestamp>& out) {
  using namespace std::chrono;
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (!datetime_api_ready()) return false;
  Timestamp when;
  if (PyDateTime_Check(obj)) {
    int64_t offset = 0;
    if (!utc_offset_seconds(obj, offset)) return fail_argument(name);
    const year_month_day day{year{PyDateTime_GET_YEAR(obj)},
                             month{static_cast<unsigned>(PyDateTime_GET_MONTH(obj))},
                             std::chrono::day{static_cast<unsigned>(PyDateTime_GET_DAY(obj))}};
    // Years 1..9999 in whole seconds fit 64 bits; the nanosecond Timestamp
    // does not hold them all, hence the range check in seconds first.
    const int64_t seconds = sys_days(day).time_since_epoch().count() * int64_t{86400} +
                            PyDateTime_DATE_GET_HOUR(obj) * 3600 +
                            PyDateTime_DATE_GET_MINUTE(obj) * 60 + PyDateTime_DATE_GET_SECOND(obj) -
                            offset;
    constexpr int64_t kLimit = 9'200'000'000;  // about 2261 and 1678
    if (seconds > kLimit || seconds < -kLimit)
      return fail_timestamp_value(name, "a datetime outside the years 1678 to 2261");
    // Microseconds are added after the range check; they cannot push the value past the 64-bit
    // nanosecond range.
    when = Timestamp(duration_cast<nanoseconds>(std::chrono::seconds(seconds)) +
                     microseconds(PyDateTime_DATE_GET_MICROSECOND(obj)));
  } else if (PyBool_Check(obj) || is_numpy_bool(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj) ||
             PyDate_Check(obj) || (!PyLong_Check(obj) && !PyFloat_Check(obj) && !PyIndex_Check(obj))) {
    PyErr_Format(PyExc_TypeError, "expected a datetime.datetime or Unix seconds, got %.200s",
                 type_name(obj));
    return fail_argument(name);
  } else {
    double seconds;
    if (!to_double(obj, seconds)) return fail_argument(name);
    if (!std::isfinite(seconds)) return fail_timestamp_value(name, "Unix seconds must be finite");
    // The same bound as `kLimit`, applied to plain seconds.
    if (std::fabs(seconds) > 9.2e9)
      return fail_timestamp_value(name, "Unix seconds outside the years 1678 to 2261");
    // Rounds to the nearest nanosecond, so 1.5 becomes 1500000000 ns. The bound keeps seconds·1e9
    // within 9.2e18, below 2^63.
    when = Timestamp(nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9))));
  }
  // Any reason returned is raised as a ValueError naming the argument.
  if (auto problem = message_time_problem(when, now_utc())) return fail_timestamp_value(name, *problem);
  out = when;
  return true;
}

}  // namespace nerivo::binding
