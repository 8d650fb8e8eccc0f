#include "binding/errors.h"

#include <new>
#include <string>
#include <string_view>

namespace nerivo::binding {
namespace {

// Owned for the life of the process, like the module that exposes it.
PyObject* g_internal_fault = nullptr;

constexpr const char kInternalFaultDoc[] =
    "A broken invariant inside the memory engine.\n\n"
    "Derived from BaseException rather than Exception: it reports a bug, not a\n"
    "condition a caller is expected to handle.";

// Texts from the core or from SQLite are UTF-8, but a stray byte must not turn
// the intended exception into a UnicodeDecodeError: decode with replacement.
void set_error_text(PyObject* type, std::string_view text) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void raise_internal_fault(const std::string& what) {
  set_error_text(g_internal_fault != nullptr ? g_internal_fault : PyExc_SystemError, what);
}

}  // namespace

bool add_internal_fault_class(PyObject* module) {
  if (g_internal_fault == nullptr) {
    g_internal_fault = PyErr_NewExceptionWithDoc("nerivo_ai_memory.InternalFault", kInternalFaultDoc,
                                                 PyExc_BaseException, nullptr);
    if (g_internal_fault == nullptr) return false;
  }
  return PyModule_AddObjectRef(module, "InternalFault", g_internal_fault) == 0;
}

PyObject* raise_core_error(const CoreError& error, std::string_view prefix) {
  set_error_text(PyExc_RuntimeError, std::string(prefix) + error.message());
  return nullptr;
}

void raise_cpp_exception(std::exception_ptr thrown, const char* method) noexcept {
  // Each branch only formats and sets a Python error; none of them throws,
  // except std::string growth, which the outer catch covers.
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const InternalFault& fault) {
      raise_internal_fault(std::string(method) + "(): " + fault.what());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      raise_internal_fault(std::string(method) + "(): " + e.what());
    } catch (...) {
      raise_internal_fault(std::string(method) + "(): unknown C++ exception");
    }
  } catch (...) {
    PyErr_NoMemory();
  }
}

}  // namespace nerivo::binding
