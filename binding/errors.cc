/*
 * Creates the exception classes once per process and raises them for core failures, for calls on a
 * closed store and for C++ exceptions that escape a call. add_exception_classes builds g_classes
 * in index order from the constant kClasses table, where each entry names its base by an earlier
 * index, so a base exists before any class derived from it. The raise functions map a CoreError
 * through class_for to such an index, and fall back to RuntimeError (SystemError for a fault)
 * while the classes do not exist yet. Each instance is built here before it is raised, so that its
 * path attribute can be set first.
 */
#include "binding/errors.h"

#include <array>
#include <new>
#include <string>
#include <string_view>

#include "binding/py_ref.h"

namespace nerivo::binding {
namespace {

// The classes, owned for the life of the process like the module that
// exposes them. Indexes into g_classes.
enum ClassId : size_t {
  // This order is the order of kClasses and of g_classes, and a base must come before its
  // subclasses, because add_exception_classes creates entry i by reading g_classes[entry.base].
  kError,
  kStorageError,
  kLockedError,
  kNotADatabaseError,
  kCannotOpenError,
  kReadOnlyError,
  kNotFoundError,
  kInvalidInputError,
  kSerializationError,
  kClosedError,
  // Both the number of classes, which sizes the arrays, and the base value that stands for no
  // class of this table.
  kClassCount
};

struct ExceptionClass {
  const char* name;  // attribute name in the module
  ClassId base;      // kClassCount: RuntimeError
  const char* doc;
};

// Row i describes class i, and the base of each row is a lower index; for example
// DatabaseLockedError's base, StorageError, sits at index 1.
constexpr std::array<ExceptionClass, kClassCount> kClasses{{
    {"Error", kClassCount,
     "Base of every failure the memory store reports.\n\n"
     "A RuntimeError, so code that catches RuntimeError keeps working. `path` is the\n"
     "file the failure concerns (the database, usually), or None when none does."},
    {"StorageError", kError,
     "The database could not do what was asked (the disk, the file, SQLite)."},
    {"DatabaseLockedError", kStorageError,
     "Another connection held the database's lock for longer than the wait\n"
     "(5 seconds): try again once the other writer is done."},
    {"NotADatabaseError", kStorageError,
     "The file is not a database, or its content is damaged."},
    {"CannotOpenError", kStorageError,
     "The database file cannot be opened or created: a missing folder, no\n"
     "permission, or a folder where the file should be. `path` names it."},
    {"ReadOnlyError", kStorageError,
     "The database cannot be written: the file or its folder is read-only."},
    {"NotFoundError", kError, "What the call names does not exist in the store."},
    {"InvalidInputError", kError,
     "An argument the store refuses for its value (a malformed id, an embedding\n"
     "holding NaN or infinity, metadata too large)."},
    {"SerializationError", kError, "A stored record or a file could not be encoded or decoded."},
    {"ClosedError", kError, "The store was closed by close() or by leaving its `with` block."},
}};

// Null until add_exception_classes creates a class; once created, a class is kept for the process
// and handed again to every later module object.
std::array<PyObject*, kClassCount> g_classes{};
PyObject* g_internal_fault = nullptr;

constexpr const char kInternalFaultDoc[] =
    "A broken invariant inside the memory engine.\n\n"
    "Derived from BaseException rather than Exception: it reports a bug, not a\n"
    "condition a caller is expected to handle.";

PyObject* decode(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Raises type(text) with `path` (a new reference, or nullptr for None) as
// its path attribute. Texts from the core or from SQLite are UTF-8, but a
// stray byte must not turn the intended exception into a
// UnicodeDecodeError: decode with replacement.
void raise_with_path(PyObject* type, std::string_view text, PyObject* path) {
  // Owning the path from the first step releases it on every early return, including when the
  // message cannot be decoded.
  PyRef owned_path(path);
  PyRef message(decode(text));
  if (!message) return;
  // If building the instance or setting its attribute fails, that error is left set and nothing of
  // type is raised.
  PyRef error(PyObject_CallOneArg(type, message.get()));
  if (!error) return;
  // Without a path the attribute is left unset on the instance, so reading it finds the None
  // stored in the base class's dict.
  if (owned_path && PyObject_SetAttrString(error.get(), "path", owned_path.get()) < 0) return;
  PyErr_SetObject(type, error.get());
}

void raise_internal_fault(const std::string& what) {
  // A fault raised before add_exception_classes has created InternalFault is reported as
  // SystemError.
  PyObject* type = g_internal_fault != nullptr ? g_internal_fault : PyExc_SystemError;
  PyRef message(decode(what));
  if (message) PyErr_SetObject(type, message.get());
}

PyObject* class_or_runtime_error(ClassId id) {
  return g_classes[id] != nullptr ? g_classes[id] : PyExc_RuntimeError;
}

// Storage errors are refined by their cause, and the other kinds map directly. Example:
// Kind::Storage with Cause::ReadOnly gives kReadOnlyError, and with Cause::Other gives
// kStorageError.
ClassId class_for(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::NotFound: return kNotFoundError;
    case CoreError::Kind::InvalidInput: return kInvalidInputError;
    case CoreError::Kind::Serialization: return kSerializationError;
    case CoreError::Kind::Storage: break;
  }
  switch (error.cause()) {
    case CoreError::Cause::Locked: return kLockedError;
    case CoreError::Cause::NotADatabase: return kNotADatabaseError;
    case CoreError::Cause::CannotOpen: return kCannotOpenError;
    case CoreError::Cause::ReadOnly: return kReadOnlyError;
    case CoreError::Cause::Other: break;
  }
  return kStorageError;
}

}  // namespace

bool add_exception_classes(PyObject* module, PyObject* all) {
  // Created only on the first call; a later call for a new module object reuses the class and only
  // adds it to that module.
  if (g_internal_fault == nullptr) {
    g_internal_fault = PyErr_NewExceptionWithDoc("nerivo_ai_memory.InternalFault", kInternalFaultDoc,
                                                 PyExc_BaseException, nullptr);
    if (g_internal_fault == nullptr) return false;
  }
  if (PyModule_AddObjectRef(module, "InternalFault", g_internal_fault) < 0) return false;
  for (size_t i = 0; i < kClassCount; ++i) {
    const ExceptionClass& entry = kClasses[i];
    if (g_classes[i] == nullptr) {
      PyRef dict(PyDict_New());
      // Only the base holds the default; subclasses inherit it.
      if (!dict || (i == kError && PyDict_SetItemString(dict.get(), "path", Py_None) < 0)) return false;
      PyObject* base = entry.base == kClassCount ? PyExc_RuntimeError : g_classes[entry.base];
      const std::string qualified = std::string("nerivo_ai_memory.") + entry.name;
      g_classes[i] = PyErr_NewExceptionWithDoc(qualified.c_str(), entry.doc, base, dict.get());
      if (g_classes[i] == nullptr) return false;
    }
    if (PyModule_AddObjectRef(module, entry.name, g_classes[i]) < 0) return false;
    PyRef name(PyUnicode_FromString(entry.name));
    if (!name || PyList_Append(all, name.get()) < 0) return false;
  }
  return true;
}

PyObject* raise_core_error(const CoreError& error, std::string_view prefix) {
  PyObject* path = nullptr;
  // An empty path means no file is concerned, so the exception keeps the default None.
  if (!error.path().empty()) {
    // Decoded with the file system encoding, not as UTF-8, because it names a file.
    path = PyUnicode_DecodeFSDefaultAndSize(error.path().data(),
                                            static_cast<Py_ssize_t>(error.path().size()));
    // A path that cannot be decoded leaves its decoding error set in place of the core error.
    if (path == nullptr) return nullptr;
  }
  // Example: prefix "message 3: " and message "disk full" give the text "message 3: disk full".
  raise_with_path(class_or_runtime_error(class_for(error)), std::string(prefix) + error.message(), path);
  return nullptr;
}

PyObject* raise_invalid_input(std::string_view text) {
  raise_with_path(class_or_runtime_error(kInvalidInputError), text, nullptr);
  return nullptr;
}

PyObject* raise_closed(const char* method, PyObject* path) {
  // %R inserts the repr of the path object, so a path 'a.db' reads "...the store at 'a.db' is
  // closed".
  PyRef message(path != nullptr
                    ? PyUnicode_FromFormat("%s(): the store at %R is closed", method, path)
                    : PyUnicode_FromFormat("%s(): the store is closed", method));
  if (!message) return nullptr;
  PyObject* type = class_or_runtime_error(kClosedError);
  PyRef error(PyObject_CallOneArg(type, message.get()));
  if (!error) return nullptr;
  // Here path is borrowed, unlike in raise_with_path, which takes ownership of its path.
  if (path != nullptr && PyObject_SetAttrString(error.get(), "path", path) < 0) return nullptr;
  PyErr_SetObject(type, error.get());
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
