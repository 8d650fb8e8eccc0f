// How failures of the core become Python exceptions.
//
// CoreError → one class of a small hierarchy under nerivo_ai_memory.Error,
// itself a RuntimeError (code written when every failure was a bare
// RuntimeError keeps working), carrying CoreError::message() unchanged and
// the file concerned as `path` (None where no file is). A broken invariant
// (InternalFault, or any other C++ exception) → nerivo_ai_memory.InternalFault,
// a BaseException subclass, so that `except Exception` does not swallow it.
// Nothing thrown in C++ may reach the interpreter: every entry
// point from Python runs its body through call_guarded().
#pragma once

#include <Python.h>

#include <exception>
#include <string_view>

#include "core/util/error.h"

namespace nerivo::binding {

// Creates the exception classes (once per process) and adds them to `module`
// and its __all__ list `all`. Returns false with a Python error set.
bool add_exception_classes(PyObject* module, PyObject* all);

// Sets the exception for `error` with the text prefix + error.message().
// Always returns nullptr, for `return`.
PyObject* raise_core_error(const CoreError& error, std::string_view prefix = {});

// InvalidInputError(text) for input the binding itself refuses with the same
// meaning as the core's invalid input (a malformed id). Returns nullptr.
PyObject* raise_invalid_input(std::string_view text);

// ClosedError for a call on a closed store; `path` is its database path
// object (str), borrowed, or nullptr. Returns nullptr.
PyObject* raise_closed(const char* method, PyObject* path);

// Sets the Python exception for the C++ exception `thrown`; its message
// begins with `method`, the Python name of the call ("Nerivo.ingest()").
void raise_cpp_exception(std::exception_ptr thrown, const char* method) noexcept;

// Runs `body` (which returns a new reference or nullptr with an error set);
// a C++ exception escaping it is turned into a Python exception.
template <class Body>
PyObject* call_guarded(const char* method, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_cpp_exception(std::current_exception(), method);
    return nullptr;
  }
}

}  // namespace nerivo::binding
