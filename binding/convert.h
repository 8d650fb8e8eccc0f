// Python call arguments → core values.
//
// Binding: parameters bind by position or by name; a missing required
// argument, an unknown keyword or an argument given both ways is a TypeError
// naming the method and the argument.
//
// Conversion: each convert_* takes the bound object (nullptr when omitted) and
// the parameter name. On failure it returns false with a Python error set; a
// TypeError is replaced by one reading "argument 'NAME': " + the original
// message, any other error class (UnicodeEncodeError, OverflowError, ...) is
// left as raised. Texts are views into the str objects' cached UTF-8 form:
// they live as long as the argument objects, i.e. for the whole call.
//
// Every function here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/memory_record.h"
#include "core/util/time.h"
#include "core/util/uuid.h"

namespace nerivo::binding {

struct Signature {
  const char* method;                  // shown as "<method>()" in TypeErrors
  std::span<const char* const> names;  // parameter names, self excluded
  size_t required;                     // the first `required` names have no default
};

// Vectorcall layout: args[0..nargs) positional, then one value per name in
// kwnames (which may be nullptr). `out` has one slot per parameter and
// receives borrowed references, nullptr where an optional one was omitted.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out);
// tp_new layout: a tuple of positionals and a dict of keywords (or nullptr).
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out);

// The nearest 32-bit float, ties to even; beyond the float range ±inf, as an
// IEEE narrowing does (written out because the C++ cast is undefined there).
float narrow_to_f32(double value);

// str (or a subclass) → its UTF-8 form.
bool convert_text(PyObject* obj, const char* name, std::string_view& out);
// A str or os.PathLike naming a file (bytes paths are refused); a NUL inside
// → ValueError, since no file can have it in its name.
bool convert_path(PyObject* obj, const char* name, std::string& out);
// Omitted or None → nullopt; otherwise as convert_text.
bool convert_optional_text(PyObject* obj, const char* name, std::optional<std::string_view>& out);
// Anything the interpreter's float conversion accepts, narrowed to 32 bits.
bool convert_f32(PyObject* obj, const char* name, float& out);
bool convert_optional_f32(PyObject* obj, const char* name, std::optional<float>& out);
// The __index__ value in 0..2^64-1: negative or too large → OverflowError,
// no __index__ (float, str) → TypeError.
bool convert_u64(PyObject* obj, const char* name, uint64_t& out);
// A Python bool or a NumPy boolean scalar; anything else (int too) → TypeError.
bool convert_bool(PyObject* obj, const char* name, bool& out);
// Omitted or None → nullopt. Any sequence but str; items by iteration, each
// through the float conversion and narrowed to 32 bits.
bool convert_optional_embedding(PyObject* obj, const char* name, std::optional<Embedding>& out);
// Omitted or None → nullopt. A datetime.datetime (aware: its offset applied;
// naive: read as UTC) or Unix seconds (int or float; bool and str are
// TypeErrors). Not finite, outside the representable years or more than a
// day in the future → ValueError naming the argument.
bool convert_optional_timestamp(PyObject* obj, const char* name, std::optional<Timestamp>& out);
// Omitted or None → nullopt; a str that is not a UUID → RuntimeError
// "Invalid UUID: " + the parser's description.
bool convert_optional_uuid(PyObject* obj, const char* name, std::optional<Uuid>& out);

}  // namespace nerivo::binding
