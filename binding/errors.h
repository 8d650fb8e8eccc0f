// How failures of the core become Python exceptions.
//
// CoreError → RuntimeError carrying CoreError::message(). A broken invariant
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

// Creates the InternalFault class (once per process) and adds it to `module`.
// Returns false with a Python error set.
bool add_internal_fault_class(PyObject* module);

// Sets RuntimeError(prefix + error.message()). Always returns nullptr, for `return`.
PyObject* raise_core_error(const CoreError& error, std::string_view prefix = {});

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
