// Module initialisation: single-phase, one module object per process.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/errors.h"
#include "binding/nerivo_type.h"
#include "binding/py_ref.h"

namespace nerivo::binding {
namespace {

// The engine and its type live in process-wide statics, so the module can
// serve one interpreter only: the first that imports it successfully.
std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // kept for re-imports; never released

constexpr const char kModuleDoc[] =
    "Persistent memory for conversational agents, over one SQLite file.\n\n"
    "Nerivo(path) opens (or creates) a store. It keeps every ingested message as an\n"
    "episodic memory (text, channel, sender, salience, optional embedding and metadata),\n"
    "the facts and preferences read out of them as semantic memories, the people\n"
    "behind the accounts, beliefs and detected patterns, all in that one file.\n\n"
    "Calls release the interpreter lock while the engine works: one Nerivo object can\n"
    "be used from several threads at once, and several processes may open one file\n"
    "(writes wait up to 5 seconds for another writer's lock).\n\n"
    "Every failure is a nerivo_ai_memory.Error (a RuntimeError) or one of its\n"
    "subclasses, with the file concerned as `path`; bad argument types and values\n"
    "raise TypeError and ValueError as usual.";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "nerivo_ai_memory",  // m_name
    kModuleDoc,          // m_doc
    0,                   // m_size: no per-module state, so re-imports call init again
    nullptr,             // m_methods
    nullptr,             // m_slots
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

// Handed to PyModule_Create2 as the API version the module was compiled for.
constexpr int kApiVersion = 1013;

// Appends `name` to the module's __all__, creating an empty list first when
// the module has none.
bool append_to_all(PyObject* module, const char* name) {
  // A missing __all__ is expected the first time; any error other than AttributeError is passed
  // on.
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  // PyList_Append needs a real list, so any other value under __all__ is refused.
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "nerivo_ai_memory.__all__ must be a list");
    return false;
  }
  PyRef text(PyUnicode_FromString(name));
  return text && PyList_Append(all.get(), text.get()) == 0;
}

// On any failure the PyRef drops the partly built module, and the error that stopped it stays set.
PyObject* create_module() {
  PyRef module(PyModule_Create2(&g_module_def, kApiVersion));
  if (!module) return nullptr;
  PyTypeObject* type = nerivo_type();
  if (type == nullptr) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "Nerivo", reinterpret_cast<PyObject*>(type)) < 0) {
    return nullptr;
  }
  if (!append_to_all(module.get(), "Nerivo")) return nullptr;
  // Fetched again because append_to_all keeps no handle to the list it made; the exception class
  // names are appended to that same list.
  PyRef all(PyObject_GetAttrString(module.get(), "__all__"));
  if (!all || !add_exception_classes(module.get(), all.get())) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", NERIVO_VERSION) < 0) return nullptr;
  return module.release();
}

PyObject* init_module() {
  // -1 is the lookup's failure value, with an error already set.
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return nullptr;
  const int64_t recorded = g_interpreter_id.load(std::memory_order_acquire);
  // Only the interpreter of the first successful import is recorded, so after a failed import any
  // interpreter may try again.
  if (recorded != -1 && recorded != current) {
    PyErr_SetString(PyExc_ImportError,
                    "nerivo_ai_memory is already loaded in another interpreter of this process "
                    "and cannot be imported in more than one");
    return nullptr;
  }
  // A second import in the same interpreter, for example after the module is dropped from
  // sys.modules, gets the same module object back instead of a new one.
  if (g_module != nullptr) return Py_NewRef(g_module);
  PyObject* module = create_module();
  if (module == nullptr) return nullptr;
  // Recorded only after create_module succeeds; the acquire load above pairs with this release
  // store.
  g_interpreter_id.store(current, std::memory_order_release);
  g_module = Py_NewRef(module);
  return module;
}

}  // namespace
}  // namespace nerivo::binding

// Building the type and the classes runs under call_guarded, so no C++ exception crosses into the
// interpreter during the import.
PyMODINIT_FUNC PyInit_nerivo_ai_memory(void) {
  return nerivo::binding::call_guarded("nerivo_ai_memory", [] {
    return nerivo::binding::init_module();
  });
}
