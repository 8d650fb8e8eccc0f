/*
 * Defines the Python type that wraps one MemoryEngine and exposes its operations as fastcall
 * methods. Each method goes through run_method, which binds the arguments, checks self and counts
 * the call in through SharedUse. It then runs a lambda that converts the arguments, calls the
 * engine inside without_gil and builds Python results, either directly or as JSON that from_json
 * parses into dicts and lists. The users counter and the closed flag guard the engine: close_store
 * sets the flag, waits for the counter to reach zero and only then destroys the engine. nerivo_new
 * opens the engine before it allocates the object.
 */
#include "binding/nerivo_type.h"
#include "binding/postgres_backend.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/batch.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/metadata.h"
#include "binding/py_ref.h"
#include "core/engine/engine.h"
#include "core/model/readable_json.h"
#include "core/util/json_writer.h"

namespace nerivo::binding {
namespace {

// Having PyObject_HEAD first makes a PyObject* to an instance castable to this struct.
struct NerivoObject {
  PyObject_HEAD
  // The members are constructed in place by nerivo_new and destroyed by
  // nerivo_dealloc; tp_alloc only zeroes the memory.
  std::unique_ptr<MemoryEngine> engine;
  // Calls using the engine right now. close() waits for them to end.
  std::atomic<int64_t> users;
  // Set once by close(); a call that sees it uses nothing.
  std::atomic<bool> closed;
  // The database path as given (after os.fspath), for repr and errors.
  PyObject* path;
};

// Use of one object for the length of a method call. A call counts itself in
// before it looks at `closed`, and close() sets `closed` before it waits for
// the count to reach zero, so either the call sees the store closed or
// close() waits for the call: never a call on a destroyed engine.
class SharedUse {
 public:
  // Counting in before reading closed is the order the class comment relies on; seq_cst here, and
  // on close_store's exchange and loads, puts all of these into one total order.
  SharedUse(NerivoObject* self, const char* method) : self_(self) {
    self_->users.fetch_add(1, std::memory_order_seq_cst);
    if (self_->closed.load(std::memory_order_seq_cst)) {
      // The count taken above is given back before raising, so close_store does not wait on a call
      // that will never touch the engine.
      release(self_);
      self_ = nullptr;
      // self is used, not self_, because self_ was just cleared and the error still needs the
      // path.
      raise_closed(method, self->path);
    }
  }
  // Runs on every exit from the method body, error returns and C++ exceptions included, because
  // run_method holds the object as a local.
  ~SharedUse() {
    if (self_ != nullptr) release(self_);
  }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

  // engine() may be called only when held() is true, since self_ is null otherwise.
  bool held() const { return self_ != nullptr; }
  MemoryEngine& engine() const { return *self_->engine; }

 private:
  // Only the release that drops the count to zero while closed is set wakes close_store; while the
  // store is open, no one waits. Example: users going 1 to 0 after close() notifies, and 2 to 1
  // does not.
  static void release(NerivoObject* self) {
    if (self->users.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        self->closed.load(std::memory_order_seq_cst)) {
      self->users.notify_all();
    }
  }

  NerivoObject* self_;
};

// Zero until nerivo_type fills it on first use; every PyObject_TypeCheck in the methods compares
// against it.
PyTypeObject g_type{};

// ---- Result conversion ----

PyObject* to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
PyObject* to_py(const Uuid& id) { return to_py(id.to_string()); }
// A 32-bit value widened exactly: 0.1f reads as 0.10000000149011612.
PyObject* to_py(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }
// A Python int holds any 64-bit count, so no value is lost.
PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

// Steals the item references; nullptr if any of them is nullptr.
template <class... Items>
PyObject* make_tuple(Items*... items) {
  // Wrapping every item first releases all of them on each early return. Example: make_tuple(a,
  // nullptr, c) drops a and c and returns nullptr, leaving the error set by whatever produced the
  // nullptr.
  std::array<PyRef, sizeof...(Items)> owned{PyRef(items)...};
  for (const PyRef& item : owned) {
    if (!item) return nullptr;
  }
  PyObject* tuple = PyTuple_New(sizeof...(Items));
  if (tuple == nullptr) return nullptr;
  for (size_t i = 0; i < owned.size(); ++i) {
    // PyTuple_SET_ITEM steals the reference, so release hands it over without changing the count.
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), owned[i].release());
  }
  return tuple;
}

// Builds a list from `items` with `convert` (returning a new reference).
template <class Range, class Convert>
PyObject* make_list(const Range& items, Convert&& convert) {
  // Created at full length with empty slots; if convert fails midway, dropping the list also copes
  // with the slots not yet filled.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    // convert runs once per item and in order, which the position counter in ingest_many relies
    // on.
    PyObject* converted = convert(item);
    if (converted == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, converted);
  }
  return list.release();
}

// ---- Letting other Python threads run ----

// Runs core work without the interpreter lock, so other Python threads run
// meanwhile (the engine is safe to call from several threads at once). Safe
// because the work touches no Python object: its inputs are converted values
// or views into argument str objects, which the call's own references keep
// alive and which cannot change. The lock is back before anything escapes,
// an exception included.
template <class Work>
auto without_gil(Work&& work) {
  struct Unlocked {
    PyThreadState* state = PyEval_SaveThread();
    ~Unlocked() { PyEval_RestoreThread(state); }
  } unlocked;
  // The result is built before the destructor retakes the lock, so work must produce only C++
  // values, never Python objects.
  return work();
}

// ---- The frame shared by every method ----

// Binds the arguments, takes shared use of `self`, then runs
// body(engine, bound) under the guard that turns C++ exceptions into Python
// ones. `method` is the name users see ("Nerivo.ingest").
template <size_t N, class Body>
PyObject* run_method(const char* method, const std::array<const char*, N>& names, size_t required,
                     PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Body&& body) {
  // Captures by reference; call_guarded runs the lambda at once, so nothing captured outlives this
  // call.
  return call_guarded(method, [&]() -> PyObject* {
    // Borrowed references from the call's arguments, with nullptr in a slot whose optional
    // argument was omitted.
    std::array<PyObject*, N> bound{};
    // Binding comes before SharedUse, so a badly called method on a closed store reports the
    // TypeError, not ClosedError.
    if (!bind_arguments(Signature{method, names, required}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    if (!PyObject_TypeCheck(self, &g_type)) {
      PyErr_Format(PyExc_TypeError, "%s() requires a 'Nerivo' object, got %.200s", method,
                   Py_TYPE(self)->tp_name);
      return nullptr;
    }
    // Held until body returns, so close_store cannot destroy the engine while body, or the work it
    // runs without the lock, still uses it.
    SharedUse use(reinterpret_cast<NerivoObject*>(self), method);
    if (!use.held()) return nullptr;
    return body(use.engine(), bound);
  });
}

// Keeps PyMethodDef's cast in one place; the real signature is the fastcall
// one, which METH_FASTCALL | METH_KEYWORDS tells the interpreter.
template <class F>
PyCFunction as_cfunction(F* fn) {
  // The cast goes through void (*)(), the generic function pointer type; the interpreter calls the
  // function with the fastcall signature that the method's flags declare.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// ---- Methods ----

PyObject* ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Index i of kNames is slot i of the bound array a; the first two, text and channel, are
  // required.
  static constexpr std::array<const char*, 7> kNames{"text",      "channel",  "user_id",  "salience",
                                                     "embedding", "metadata", "timestamp"};
  return run_method("Nerivo.ingest", kNames, 2, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::string_view text, channel;
    std::optional<std::string_view> user_id;
    std::optional<float> salience;
    std::optional<Embedding> embedding;
    // Conversions run in parameter order and stop at the first failure, so the earliest bad
    // argument is the one reported.
    if (!convert_text(a[0], "text", text) || !convert_text(a[1], "channel", channel) ||
        !convert_optional_text(a[2], "user_id", user_id) ||
        !convert_optional_f32(a[3], "salience", salience) ||
        !convert_optional_embedding(a[4], "embedding", embedding)) {
      return nullptr;
    }
    std::optional<Metadata> metadata;
    std::optional<Timestamp> timestamp;
    if (!convert_optional_metadata(a[5], "metadata", metadata) ||
        !convert_optional_timestamp(a[6], "timestamp", timestamp))
      return nullptr;
    auto record = without_gil([&] {
      // Metadata goes by pointer, nullptr when omitted; the embedding is moved because nothing
      // here uses it again.
      return engine.ingest(text, channel, user_id, salience, std::move(embedding), nullptr,
                           metadata ? &*metadata : nullptr, timestamp);
    });
    // A failed Result carries a CoreError, whose kind and cause choose the exception class.
    if (!record) return raise_core_error(record.error());
    return to_py(record->id);
  });
}

PyObject* retrieve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 6> kNames{"query",     "limit", "channel", "person_id",
                                                     "embedding", "where"};
  return run_method("Nerivo.retrieve", kNames, 2, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::string_view query;
    // limit is required; convert_u64 refuses negatives and floats, so 0 is the smallest value that
    // reaches the engine.
    uint64_t limit;
    std::optional<std::string_view> channel;
    std::optional<Uuid> person_id;
    std::optional<Embedding> embedding;
    if (!convert_text(a[0], "query", query) || !convert_u64(a[1], "limit", limit) ||
        !convert_optional_text(a[2], "channel", channel) ||
        !convert_optional_uuid(a[3], "person_id", person_id) ||
        !convert_optional_embedding(a[4], "embedding", embedding)) {
      return nullptr;
    }
    std::optional<MetadataFilter> where;
    if (!convert_optional_where(a[5], "where", where)) return nullptr;
    auto results = without_gil([&] {
      // The embedding is moved into the engine; the filter goes by pointer, nullptr when there is
      // none.
      return engine.retrieve(query, limit, channel, person_id, std::move(embedding),
                             where ? &*where : nullptr);
    });
    if (!results) return raise_core_error(results.error());
    // Each result becomes an (id, score, summary) tuple, with the float score widened exactly to a
    // Python float.
    return make_list(*results, [](const RetrievedMemory& m) {
      // If any part fails, make_tuple returns nullptr and make_list stops, dropping the list built
      // so far.
      return make_tuple(to_py(m.id), to_py(m.score), to_py(m.summary));
    });
  });
}

PyObject* get_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"max_tokens", "channel", "person_id"};
  return run_method("Nerivo.get_context", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    uint64_t max_tokens;
    std::optional<std::string_view> channel;
    std::optional<Uuid> person_id;
    if (!convert_u64(a[0], "max_tokens", max_tokens) ||
        !convert_optional_text(a[1], "channel", channel) ||
        !convert_optional_uuid(a[2], "person_id", person_id)) {
      return nullptr;
    }
    auto context = without_gil([&] { return engine.get_context(max_tokens, channel, person_id); });
    if (!context) return raise_core_error(context.error());
    return to_py(*context);
  });
}

PyObject* add_person(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"name", "channel", "channel_user_id"};
  return run_method("Nerivo.add_person", kNames, 3, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::string_view name, channel, channel_user_id;
    if (!convert_text(a[0], "name", name) || !convert_text(a[1], "channel", channel) ||
        !convert_text(a[2], "channel_user_id", channel_user_id)) {
      return nullptr;
    }
    // The engine takes the channel and the account id first and the name last, an order unlike the
    // Python signature.
    auto person = without_gil([&] { return engine.resolve_person(channel, channel_user_id, name); });
    if (!person) return raise_core_error(person.error());
    return to_py(person->id);
  });
}

PyObject* run_consolidation(PyObject* self, PyObject* /*unused*/) {
  static constexpr std::array<const char*, 0> kNames{};
  // METH_NOARGS functions get no vectorcall arguments, so binding receives an empty name list, no
  // argument array and a count of 0.
  return run_method("Nerivo.run_consolidation", kNames, 0, self, nullptr, 0, nullptr,
                    [](MemoryEngine& engine, const auto&) -> PyObject* {
    auto report = without_gil([&] { return engine.run_consolidation(); });
    if (!report) return raise_core_error(report.error());
    // A 4-tuple in the order the method's doc gives: scanned, promoted, swept, patterns.
    return make_tuple(to_py(report->episodes_scanned), to_py(report->promoted_to_semantic),
                      to_py(report->decayed_swept), to_py(report->patterns_detected));
  });
}

PyObject* wait_idle(PyObject* self, PyObject* /*unused*/) {
  static constexpr std::array<const char*, 0> kNames{};
  return run_method("Nerivo.wait_idle", kNames, 0, self, nullptr, 0, nullptr,
                    [](MemoryEngine& engine, const auto&) -> PyObject* {
    // Can block for a whole background cycle, so the lock is released to let other threads run;
    // the result is None.
    without_gil([&] { engine.wait_idle(); });
    Py_RETURN_NONE;
  });
}

PyObject* get_beliefs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"threshold"};
  return run_method("Nerivo.get_beliefs", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    float threshold;
    // Any value the float conversion accepts, narrowed to 32 bits, for example 0.5 or 1.
    if (!convert_f32(a[0], "threshold", threshold)) return nullptr;
    auto beliefs = without_gil([&] { return engine.get_beliefs(threshold); });
    if (!beliefs) return raise_core_error(beliefs.error());
    // Each belief becomes a (key, probability) tuple.
    return make_list(*beliefs, [](const BeliefRecord& b) {
      return make_tuple(to_py(b.key), to_py(b.probability));
    });
  });
}

PyObject* observe_belief(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"key", "supports", "strength"};
  return run_method("Nerivo.observe_belief", kNames, 3, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::string_view key;
    bool supports;
    float strength;
    if (!convert_text(a[0], "key", key) || !convert_bool(a[1], "supports", supports) ||
        !convert_f32(a[2], "strength", strength)) {
      return nullptr;
    }
    // True maps to Supports and False to Contradicts; convert_bool refuses ints, so 1 and 0 are
    // TypeErrors here.
    const auto direction = supports ? Evidence::Direction::Supports : Evidence::Direction::Contradicts;
    auto belief = without_gil([&] { return engine.observe_belief(key, direction, strength); });
    if (!belief) return raise_core_error(belief.error());
    // The belief's probability after this evidence, widened from 32 bits.
    return to_py(belief->probability);
  });
}

PyObject* add_fact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 7> kNames{"subject",    "predicate", "object",
                                                     "confidence", "channel",   "metadata",
                                                     "person_id"};
  // Five required parameters, subject through channel; metadata and person_id may be left out.
  return run_method("Nerivo.add_fact", kNames, 5, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::string_view subject, predicate, object, channel;
    float confidence;
    std::optional<Uuid> person_id;
    if (!convert_text(a[0], "subject", subject) || !convert_text(a[1], "predicate", predicate) ||
        !convert_text(a[2], "object", object) || !convert_f32(a[3], "confidence", confidence) ||
        !convert_text(a[4], "channel", channel) ||
        !convert_optional_uuid(a[6], "person_id", person_id)) {
      return nullptr;
    }
    std::optional<Metadata> metadata;
    if (!convert_optional_metadata(a[5], "metadata", metadata)) return nullptr;
    // The source carries the channel and the owner; identity_id stays nullopt when person_id is
    // omitted.
    MemSource source;
    source.channel = std::string(channel);
    source.identity_id = person_id;
    auto record = without_gil([&] {
      // std::nullopt fills the parameter between source and metadata.
      return engine.store_fact(subject, predicate, object, confidence, source, std::nullopt,
                               metadata ? &*metadata : nullptr);
    });
    if (!record) return raise_core_error(record.error());
    return to_py(record->id);
  });
}

PyObject* add_preference(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static constexpr std::array<const char*, 5> kNames{"key", "value", "confidence", "metadata",
                                                     "person_id"};
  // Three required parameters: key, value and confidence. Unlike add_fact there is no channel, and
  // the owner goes straight to the engine.
  return run_method("Nerivo.add_preference", kNames, 3, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::string_view key, value;
    float confidence;
    std::optional<Uuid> person_id;
    if (!convert_text(a[0], "key", key) || !convert_text(a[1], "value", value) ||
        !convert_f32(a[2], "confidence", confidence) ||
        !convert_optional_uuid(a[4], "person_id", person_id)) {
      return nullptr;
    }
    std::optional<Metadata> metadata;
    if (!convert_optional_metadata(a[3], "metadata", metadata)) return nullptr;
    auto record = without_gil([&] {
      return engine.store_preference(key, value, confidence, person_id,
                                     metadata ? &*metadata : nullptr);
    });
    if (!record) return raise_core_error(record.error());
    return to_py(record->id);
  });
}

// ---- Correcting and erasing ----

// A required id: None is refused like any other non-str.
bool convert_uuid(PyObject* obj, const char* name, Uuid& out) {
  // None is refused before convert_optional_uuid, which would turn it into nullopt. Every id
  // parameter that uses this is required, so obj is never nullptr, and id holds a value after a
  // successful conversion.
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be str, not None", name);
    return false;
  }
  std::optional<Uuid> id;
  if (!convert_optional_uuid(obj, name, id)) return false;
  out = *id;
  return true;
}

// Declared here for the methods that return records; it is defined below with the other read
// helpers.
PyObject* from_json(const std::string& json);

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"memory_id"};
  return run_method("Nerivo.get", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    Uuid id;
    if (!convert_uuid(a[0], "memory_id", id)) return nullptr;
    auto record = without_gil([&] { return engine.get_memory(id); });
    if (!record) return raise_core_error(record.error());
    // The Result reports failure; the optional inside is empty for an unknown id, which gives None
    // rather than NotFoundError.
    if (!*record) Py_RETURN_NONE;
    std::string json;
    // The record is written as readable JSON and parsed back, which gives the same dict shape as
    // memories().
    append_readable_memory_json(json, **record);
    return from_json(json);
  });
}

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"memory_id", "text", "salience"};
  return run_method("Nerivo.update", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    Uuid id;
    std::optional<std::string_view> text;
    std::optional<float> salience;
    if (!convert_uuid(a[0], "memory_id", id) || !convert_optional_text(a[1], "text", text) ||
        !convert_optional_f32(a[2], "salience", salience)) {
      return nullptr;
    }
    // Either text or salience may be nullopt; the record after the change is returned, in the form
    // get would show it.
    auto record = without_gil([&] { return engine.update_memory(id, text, salience); });
    if (!record) return raise_core_error(record.error());
    std::string json;
    append_readable_memory_json(json, *record);
    return from_json(json);
  });
}

PyObject* forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"memory_id"};
  return run_method("Nerivo.forget", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    Uuid id;
    if (!convert_uuid(a[0], "memory_id", id)) return nullptr;
    auto found = without_gil([&] { return engine.forget(id); });
    if (!found) return raise_core_error(found.error());
    // found is true when a memory was erased and false for an unknown id.
    return PyBool_FromLong(*found ? 1 : 0);
  });
}

PyObject* forget_person(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"person_id"};
  return run_method("Nerivo.forget_person", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    Uuid id;
    if (!convert_uuid(a[0], "person_id", id)) return nullptr;
    auto count = without_gil([&] { return engine.forget_person(id); });
    if (!count) return raise_core_error(count.error());
    // The number of memories the person owned, as an int.
    return to_py(*count);
  });
}

PyObject* merge_people(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"keep_id", "other_id"};
  return run_method("Nerivo.merge_people", kNames, 2, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    Uuid keep, other;
    // Both ids are converted before the engine sees either; the binding does not compare them, so
    // the same id twice reaches the engine.
    if (!convert_uuid(a[0], "keep_id", keep) || !convert_uuid(a[1], "other_id", other))
      return nullptr;
    auto done = without_gil([&] { return engine.merge_people(keep, other); });
    if (!done) return raise_core_error(done.error());
    Py_RETURN_NONE;
  });
}

// ---- Read and transfer methods ----
//
// Records reach Python as plain dicts. The core writes them as JSON and the
// standard json module reads that: one conversion path, no hand-built dicts
// to keep in step with the records.

PyObject* from_json(const std::string& json) {
  // Kept in a function-level static after the first lookup and not released; a failed lookup
  // leaves it nullptr, so a later call tries again.
  static PyObject* loads = nullptr;  // this module serves one interpreter
  if (loads == nullptr) {
    PyRef module(PyImport_ImportModule("json"));
    if (!module) return nullptr;
    loads = PyObject_GetAttrString(module.get(), "loads");
    if (loads == nullptr) return nullptr;
  }
  // Stored texts may hold stray bytes; they must not turn into a decode error.
  PyRef text(PyUnicode_DecodeUTF8(json.data(), static_cast<Py_ssize_t>(json.size()), "replace"));
  if (!text) return nullptr;
  // Returns the parsed dict or list, or nullptr with the error that json.loads raised.
  return PyObject_CallOneArg(loads, text.get());
}

PyObject* stats(PyObject* self, PyObject* /*unused*/) {
  static constexpr std::array<const char*, 0> kNames{};
  return run_method("Nerivo.stats", kNames, 0, self, nullptr, 0, nullptr,
                    [](MemoryEngine& engine, const auto&) -> PyObject* {
    auto stats = without_gil([&] { return engine.stats(); });
    if (!stats) return raise_core_error(stats.error());
    JsonWriter w;
    // One nested JSON object gives the dict Python sees: a 'memories' object of counts per tier,
    // then the counts and sizes, then an 'index' object.
    w.begin_object().key("memories").begin_object();
    // The tiers are listed here one by one, so this order is the key order of the 'memories' dict.
    for (MemoryTier t : {MemoryTier::Working, MemoryTier::Episodic, MemoryTier::Semantic,
                         MemoryTier::Procedural, MemoryTier::Archived})
      w.key(tier_text(t)).number(stats->counts.memories_by_tier[static_cast<size_t>(t)]);
    w.end_object();
    w.key("people").number(stats->counts.people);
    w.key("identities").number(stats->counts.identities);
    w.key("beliefs").number(stats->counts.beliefs);
    w.key("patterns").number(stats->counts.patterns);
    w.key("links").number(stats->counts.links);
    w.key("file_bytes").number(stats->file_bytes);
    w.key("wal_bytes").number(stats->wal_bytes);
    w.key("index").begin_object();
    w.key("loaded").boolean(stats->index_loaded);
    w.key("vectors").number(stats->index_vectors);
    w.key("dimension").number(stats->index_dimension);
    w.key("graph").boolean(stats->index_has_graph);
    w.key("pending").number(stats->index_pending);
    // Closes the 'index' object and then the outer one.
    w.end_object().end_object();
    return from_json(w.str());
  });
}

PyObject* people(PyObject* self, PyObject* /*unused*/) {
  static constexpr std::array<const char*, 0> kNames{};
  return run_method("Nerivo.people", kNames, 0, self, nullptr, 0, nullptr,
                    [](MemoryEngine& engine, const auto&) -> PyObject* {
    // Reads from the store directly, not through an engine method.
    auto people = without_gil([&] { return engine.store().list_people(); });
    if (!people) return raise_core_error(people.error());
    std::string json = "[";
    for (const Person& p : *people) {
      // A comma comes before each element except the first, which is recognised by the buffer
      // holding more than the opening '['. Example: two people give [{...},{...}].
      if (json.size() > 1) json.push_back(',');
      append_readable_person_json(json, p);
    }
    json.push_back(']');
    // Parsing gives a list of dicts, one per person.
    return from_json(json);
  });
}

PyObject* memories(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kNames{"tier", "channel", "limit", "where"};
  // All four parameters are optional, so memories() with no arguments lists up to 100 memories.
  return run_method("Nerivo.memories", kNames, 0, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::optional<std::string_view> tier_name, channel;
    // The default applies only when limit is omitted; limit=None reaches convert_u64 and is a
    // TypeError.
    uint64_t limit = 100;
    if (!convert_optional_text(a[0], "tier", tier_name) ||
        !convert_optional_text(a[1], "channel", channel) ||
        (a[2] != nullptr && !convert_u64(a[2], "limit", limit))) {
      return nullptr;
    }
    std::optional<MemoryTier> tier;
    if (tier_name) {
      // An unknown name gives nullopt, which becomes ValueError here rather than
      // InvalidInputError.
      tier = parse_tier(*tier_name);
      if (!tier) {
        PyErr_Format(PyExc_ValueError,
                     "argument 'tier': unknown tier '%.100s' (one of working, episodic, semantic, "
                     "procedural, archived)",
                     std::string(*tier_name).c_str());
        return nullptr;
      }
    }
    std::optional<MetadataFilter> where;
    if (!convert_optional_where(a[3], "where", where)) return nullptr;
    auto list = without_gil(
        [&] { return engine.list_memories(tier, channel, limit, where ? &*where : nullptr); });
    if (!list) return raise_core_error(list.error());
    std::string json = "[";
    for (const SharedRecord& r : *list) {
      if (json.size() > 1) json.push_back(',');
      append_readable_memory_json(json, *r);
    }
    json.push_back(']');
    // The list keeps the order in which the engine returned the records.
    return from_json(json);
  });
}

PyObject* export_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"path"};
  return run_method("Nerivo.export", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::string path;
    // The path is copied into a std::string; convert_path has already refused NUL characters and
    // bytes paths.
    if (!convert_path(a[0], "path", path)) return nullptr;
    auto rows = without_gil([&] { return engine.export_to(path); });
    if (!rows) return raise_core_error(rows.error());
    // The number of rows written, as an int.
    return to_py(*rows);
  });
}

PyObject* import_from(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"path"};
  return run_method("Nerivo.import_from", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::string path;
    if (!convert_path(a[0], "path", path)) return nullptr;
    auto rows = without_gil([&] { return engine.import_from(path); });
    if (!rows) return raise_core_error(rows.error());
    return to_py(*rows);
  });
}

PyObject* ingest_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kNames{"messages", "channel", "embeddings",
                                                     "return_new"};
  return run_method("Nerivo.ingest_many", kNames, 1, self, args, nargs, kwnames,
                    [](MemoryEngine& engine, const auto& a) -> PyObject* {
    std::vector<IngestMessage> batch;
    // convert_batch reads the raw messages, channel and embeddings objects together and reports
    // its own errors.
    if (!convert_batch(a[0], a[1], a[2], batch)) return nullptr;
    bool return_new = false;
    // Omitted means False; only a real bool is accepted, not 0 or 1.
    if (a[3] != nullptr && !convert_bool(a[3], "return_new", return_new)) return nullptr;
    std::vector<bool> stored_new;
    auto ids = without_gil(
        [&] { return engine.ingest_many(batch, return_new ? &stored_new : nullptr); });
    // ingest_many fails with a BatchFailure rather than a plain CoreError, so the index of the
    // failing message can be reported.
    if (!ids) {
      const BatchFailure& failure = ids.error();
      // A failure without an index concerns the batch as a whole and keeps the plain message;
      // otherwise the index is prefixed, so index 3 puts "message 3: " before the core's text.
      if (!failure.index) return raise_core_error(failure.error);
      return raise_core_error(failure.error, "message " + std::to_string(*failure.index) + ": ");
    }
    if (return_new) {
      // (id, new): new is False for a message whose text was already stored.
      size_t i = 0;
      // make_list calls the lambda once per id and in order, so i follows the ids and
      // stored_new[i] is the flag of that id's message.
      return make_list(*ids, [&](const Uuid& id) {
        return make_tuple(to_py(id), PyBool_FromLong(stored_new[i++] ? 1 : 0));
      });
    }
    return make_list(*ids, [](const Uuid& id) { return to_py(id); });
  });
}

// ---- Lifetime seen from Python: close(), `with`, repr ----

NerivoObject* checked_self(PyObject* self, const char* method) {
  // The same check as in run_method, for the lifetime functions that do not go through it.
  if (!PyObject_TypeCheck(self, &g_type)) {
    PyErr_Format(PyExc_TypeError, "%s() requires a 'Nerivo' object, got %.200s", method,
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<NerivoObject*>(self);
}

// Waits for the calls in progress to end (other threads may be inside the
// engine, without the interpreter lock), then destroys the engine, which
// stops its background work and closes the database. Later calls raise
// ClosedError; a second close() does nothing.
PyObject* close_store(PyObject* self, PyObject* /*unused*/) {
  // Guarded like the methods but without run_method: a SharedUse here would refuse a closed store,
  // and it would count close itself as a user that it then waits for.
  return call_guarded("Nerivo.close", [&]() -> PyObject* {
    NerivoObject* obj = checked_self(self, "Nerivo.close");
    if (obj == nullptr) return nullptr;
    // exchange makes exactly one caller the closer: any later or concurrent close() sees true and
    // returns at once, without waiting for the first one to finish.
    if (obj->closed.exchange(true, std::memory_order_seq_cst)) Py_RETURN_NONE;
    // From here on SharedUse turns new calls away, because closed is already set.
    without_gil([&] {
      // First the background consolidation: a cycle stops at its next page,
      // and a call waiting in wait_idle() or run_consolidation() returns.
      obj->engine->shutdown();
      // wait blocks while users still equals n and wakes on notify_all from SharedUse::release;
      // the loop reloads because a wake-up does not prove the count is zero. Example: with 2 calls
      // in, the release to 1 sends no notify, the release to 0 does, and the reloaded 0 ends the
      // loop.
      for (int64_t n = obj->users.load(std::memory_order_seq_cst); n != 0;
           n = obj->users.load(std::memory_order_seq_cst)) {
        obj->users.wait(n, std::memory_order_seq_cst);
      }
      // Destroyed only once no call holds it; the empty pointer left behind tells nerivo_dealloc
      // there is nothing more to destroy.
      obj->engine.reset();
    });
    Py_RETURN_NONE;
  });
}

PyObject* enter(PyObject* self, PyObject* /*unused*/) {
  NerivoObject* obj = checked_self(self, "Nerivo.__enter__");
  if (obj == nullptr) return nullptr;
  // A closed store cannot be entered: ClosedError is raised instead of returning the object.
  if (obj->closed.load(std::memory_order_seq_cst)) return raise_closed("Nerivo.__enter__", obj->path);
  // A new reference to the object itself becomes the target of the with statement's as clause.
  return Py_NewRef(self);
}

PyObject* exit_(PyObject* self, PyObject* const* /*args*/, Py_ssize_t nargs) {
  // __exit__ is METH_FASTCALL without keywords, so only the positional count is checked; the three
  // values are ignored.
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "__exit__() takes 3 arguments (%zd given)", nargs);
    return nullptr;
  }
  // Reuses close_store, so leaving a block after an explicit close() does nothing more.
  PyObject* done = close_store(self, nullptr);
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  Py_RETURN_FALSE;  // an exception from the block goes on
}

PyObject* nerivo_repr(PyObject* self) {
  // No type check here: the type lacks Py_TPFLAGS_BASETYPE, and this slot is reached only for its
  // own instances.
  auto* obj = reinterpret_cast<NerivoObject*>(self);
  const bool closed = obj->closed.load(std::memory_order_seq_cst);
  // The path object lives until dealloc, so a closed store still shows it; %R prints its repr.
  return PyUnicode_FromFormat("<nerivo_ai_memory.Nerivo %R%s>", obj->path, closed ? " (closed)" : "");
}

// The flags for methods that take positional and keyword arguments in the vectorcall layout that
// run_method binds.
constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// Each doc starts with the signature line the interpreter turns into
// __text_signature__; the rest becomes __doc__.
PyMethodDef g_methods[] = {
    // Lifetime (close, with).
    {"close", as_cfunction(close_store), METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the store: wait for calls in progress on other threads, stop the engine's\n"
     "background work and close the database file. Calls made afterwards raise\n"
     "ClosedError; closing again does nothing. Leaving a `with Nerivo(...)` block closes it."},
    {"__enter__", as_cfunction(enter), METH_NOARGS, "__enter__($self)\n--\n\nReturn the open store."},
    {"__exit__", as_cfunction(exit_), METH_FASTCALL,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nClose the store; exceptions from the block go on."},
    {"ingest", as_cfunction(ingest), kFastKeywords,
     "ingest($self, text, channel, user_id=None, salience=None, embedding=None, metadata=None, "
     "timestamp=None)\n--\n\n"
     "Ingest a new memory from any channel.\n\n"
     "Stores the message as an episodic memory (text, channel, the sender's person,\n"
     "salience 0..1 (0.5 when None), the embedding if given) and the facts and\n"
     "preferences read out of it as semantic memories, all owned by the sender. Returns\n"
     "the memory's id; the same text again from the same sender returns the id already\n"
     "stored (its metadata unchanged; another sender's same text is their own memory).\n"
     "An embedding must hold finite numbers (InvalidInputError otherwise). `metadata` is a\n"
     "dict of str keys to str, int, float or bool values (at most 64 keys, 4096 bytes\n"
     "as JSON), stored with the memory and filterable with `where`. `timestamp` (a\n"
     "datetime, naive read as UTC, or Unix seconds) is when the message was sent: its age\n"
     "counts from then."},
    {"retrieve", as_cfunction(retrieve), kFastKeywords,
     "retrieve($self, query, limit, channel=None, person_id=None, embedding=None, where=None)\n--\n\n"
     "Multi-signal retrieval. Returns list of (memory_id, score, content_summary).\n\n"
     "At most `limit` results, best first. The score is a weighted sum of signals\n"
     "each in [0, 1] (similarity, recency, salience, person, channel, full text,\n"
     "access), so it lies about in [0, 1]; higher is better, and scores compare only\n"
     "within one result list. `channel` is a boost: memories from that channel rank\n"
     "higher, others still appear. `person_id` is a boundary: only that person's own\n"
     "memories and shared ones (owned by nobody) are returned. `where` is a filter on\n"
     "metadata: only memories that meet it are returned, drawn from the metadata\n"
     "index ({'topic': 'travel'}, {'n': {'$in': [1, 2]}}, {'$and': [{...}, {...}]})."},
    {"get_context", as_cfunction(get_context), kFastKeywords,
     "get_context($self, max_tokens, channel=None, person_id=None)\n--\n\n"
     "Generate LLM-ready context from memory state.\n\n"
     "A Markdown block of about `max_tokens` tokens: profile, known facts, the partner\n"
     "(`person_id`), recent messages (of `channel` only, when given), patterns and\n"
     "beliefs. With `person_id`, every section shows only that person's own and shared\n"
     "memories; facts are named by their owner."},
    {"add_person", as_cfunction(add_person), kFastKeywords,
     "add_person($self, name, channel, channel_user_id)\n--\n\n"
     "Add or resolve a person by channel identity."},
    {"run_consolidation", as_cfunction(run_consolidation), METH_NOARGS,
     "run_consolidation($self)\n--\n\n"
     "Run a consolidation cycle. Returns (episodes_scanned, promoted, swept, patterns)."},
    {"get_beliefs", as_cfunction(get_beliefs), kFastKeywords,
     "get_beliefs($self, threshold)\n--\n\n"
     "Get beliefs above a confidence threshold."},
    {"observe_belief", as_cfunction(observe_belief), kFastKeywords,
     "observe_belief($self, key, supports, strength)\n--\n\n"
     "Observe evidence for a belief key."},
    {"add_fact", as_cfunction(add_fact), kFastKeywords,
     "add_fact($self, subject, predicate, object, confidence, channel, metadata=None, person_id=None)\n--\n\n"
     "Add a semantic fact.\n\n`metadata` as for ingest(). Owned by `person_id` when given; without it\n"
     "the fact is shared by everyone."},
    {"add_preference", as_cfunction(add_preference), kFastKeywords,
     "add_preference($self, key, value, confidence, metadata=None, person_id=None)\n--\n\n"
     "Add a user preference.\n\n`metadata` as for ingest(). Owned by `person_id` when given; without\n"
     "it the preference is shared by everyone."},
    {"get", as_cfunction(get), kFastKeywords,
     "get($self, memory_id)\n--\n\n"
     "One memory as a dict, or None.\n\n"
     "The dict has the shape memories() gives; source.identity_id is its owner."},
    {"update", as_cfunction(update), kFastKeywords,
     "update($self, memory_id, text=None, salience=None)\n--\n\n"
     "Change a memory's text and/or salience; returns the memory as a dict.\n\n"
     "The text of a message, the object of a fact or the value of a preference. What\n"
     "the old text stated is erased and what the new one states is read out; the old\n"
     "text leaves no trace in the file. NotFoundError for an unknown id,\n"
     "InvalidInputError for an empty text or a salience outside 0..1."},
    {"forget", as_cfunction(forget), kFastKeywords,
     "forget($self, memory_id)\n--\n\n"
     "Erase a memory and what was read out of it; False when there was none.\n\n"
     "The facts, preferences and relationships read out of it and its promoted copy\n"
     "go too. Nothing of the text stays readable in the database file."},
    {"forget_person", as_cfunction(forget_person), kFastKeywords,
     "forget_person($self, person_id)\n--\n\n"
     "Erase a person, their accounts and every memory they own; returns how many memories.\n\n"
     "One transaction; NotFoundError for an unknown person. Nothing of it stays readable\n"
     "in the database file."},
    {"merge_people", as_cfunction(merge_people), kFastKeywords,
     "merge_people($self, keep_id, other_id)\n--\n\n"
     "Join two people: other_id's accounts and memories move to keep_id.\n\n"
     "other_id is removed; NotFoundError when either is unknown, InvalidInputError\n"
     "when they are the same."},
    {"ingest_many", as_cfunction(ingest_many), kFastKeywords,
     "ingest_many($self, messages, channel=None, embeddings=None, return_new=False)\n--\n\n"
     "Ingest many messages in one transaction; returns their ids, as ingest would one by one.\n\n"
     "Each message is a str (its channel is then `channel`), a tuple (text, channel[, user_id\n"
     "[, salience[, embedding[, metadata[, timestamp]]]]]) or a mapping with those keys. `embeddings` may give every\n"
     "message's vector at once as a 2-D float32 array, one row per message. On a failure\n"
     "nothing of the batch is stored and the error names the message at fault.\n\n"
     "With return_new=True the list holds (id, new) pairs instead: new is False for a\n"
     "message whose text was already stored (its id is the stored memory's)."},
    {"stats", as_cfunction(stats), METH_NOARGS,
     "stats($self)\n--\n\n"
     "What the store holds: memories per tier, people, identities, beliefs, patterns,\n"
     "links, the sizes of the database file and its log, and the vector index's state."},
    {"people", as_cfunction(people), METH_NOARGS,
     "people($self)\n--\n\n"
     "Every known person as a dict, with their channel identities."},
    {"memories", as_cfunction(memories), kFastKeywords,
     "memories($self, tier=None, channel=None, limit=100, where=None)\n--\n\n"
     "Stored memories as dicts, newest first: of one tier ('working', 'episodic',\n"
     "'semantic', 'procedural', 'archived'), of one channel, or of every tier in turn.\n\n"
     "`tier` and `channel` are filters: only matching memories are listed. With `where`\n"
     "(a metadata filter, as for retrieve()) the list is newest first across tiers."},
    {"export", as_cfunction(export_), kFastKeywords,
     "export($self, path)\n--\n\n"
     "Write the whole store to a JSON Lines file. Returns the number of rows written.\n\n"
     "The file is written aside (mode 0600) and renamed onto `path` at the end; a\n"
     "failed export leaves nothing. `path` may not be a file of the store itself\n"
     "(its database, -wal, -shm or saved graph, under any name): InvalidInputError."},
    {"import_from", as_cfunction(import_from), kFastKeywords,
     "import_from($self, path)\n--\n\n"
     "Add every row of a file written by export(), all or none. Returns the number of rows.\n\n"
     "A row whose key is already stored is left as it is and not counted, so importing\n"
     "one export twice adds nothing the second time. A row the store could not read\n"
     "back refuses the whole file (InvalidInputError naming the line and the column)."},
    {"wait_idle", as_cfunction(wait_idle), METH_NOARGS,
     "wait_idle($self)\n--\n\n"
     "Wait until the background consolidation is idle: the cycle that ingestion asks for\n"
     "every 100 stored messages runs on a worker thread, and ingest never waits for it."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Construction and destruction ----

PyObject* nerivo_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> kNames{"db_path"};
  return call_guarded("Nerivo", [&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    // tp_new receives a tuple and a dict, so the tuple-layout overload of bind_arguments is used.
    if (!bind_arguments(Signature{"Nerivo", kNames, 1}, args, kwargs, bound)) return nullptr;
    // A str or any os.PathLike naming one (bytes paths are refused, as
    // convert_text says). A NUL inside is left to the core, which names it.
    PyRef path(PyOS_FSPath(bound[0]));
    if (!path) return nullptr;
    std::string_view db_path;
    // db_path views the UTF-8 form of path, which this function still owns, so it stays valid
    // through the open below.
    if (!convert_text(path.get(), "db_path", db_path)) return nullptr;
    auto engine = without_gil([&]() -> Result<std::unique_ptr<MemoryEngine>> {
      // A PostgreSQL URL selects the PostgreSQL store, wrapped by MemoryEngine::over; any other
      // text is opened as a file path.
      if (!is_postgres_url(db_path)) return MemoryEngine::open(db_path);
      auto store = open_postgres(db_path);
      // The store's error is passed on into this lambda's Result type.
      if (!store) return fail(store.error());
      return MemoryEngine::over(std::move(*store), std::string(db_path));
    });
    // Nothing has been allocated yet, so a failed open only raises.
    if (!engine) return raise_core_error(engine.error());
    // Allocated only once the engine exists: a failed open leaves no object.
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;  // the engine closes as it goes out of scope
    auto* self = reinterpret_cast<NerivoObject*>(obj);
    // Moves the engine out of the Result; from here on the object owns it, and close() or
    // nerivo_dealloc destroys it.
    new (&self->engine) std::unique_ptr<MemoryEngine>(std::move(*engine));
    new (&self->users) std::atomic<int64_t>(0);
    new (&self->closed) std::atomic<bool>(false);
    // The object takes over the os.fspath result, so repr shows the str even when a PathLike was
    // passed.
    self->path = path.release();
    return obj;
  });
}

void nerivo_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<NerivoObject*>(obj);
  {
    // The engine's destructor joins its background work and closes the
    // database: other threads may run meanwhile.
    std::unique_ptr<MemoryEngine> engine = std::move(self->engine);
    // After close() the pointer is empty and there is nothing to destroy.
    if (engine) without_gil([&] { engine.reset(); });
  }
  // The member is destroyed even though it is empty, pairing with its placement new, before
  // tp_free returns the memory.
  self->engine.~unique_ptr();
  self->users.~atomic();
  self->closed.~atomic();
  // Releases the fspath result the object has owned since nerivo_new.
  Py_XDECREF(self->path);
  Py_TYPE(obj)->tp_free(obj);
}

}  // namespace

PyTypeObject* nerivo_type() {
  // Filled in on the first call; later calls, re-imports included, return the same ready type.
  if (g_type.tp_flags & Py_TPFLAGS_READY) return &g_type;
  // A null metatype here is set by PyType_Ready from the base type.
  g_type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
  // The module prefix sets __module__, so help() and pickle errors name it.
  g_type.tp_name = "nerivo_ai_memory.Nerivo";
  g_type.tp_basicsize = sizeof(NerivoObject);
  g_type.tp_dealloc = nerivo_dealloc;
  g_type.tp_repr = nerivo_repr;
  // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so every instance has exactly the
  // NerivoObject layout.
  g_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_type.tp_doc =
      "Nerivo(db_path)\n--\n\n"
      "Main Nerivo Python binding.\n\n"
      "Opens the store at `db_path` (a str or os.PathLike), creating the file if\n"
      "needed; a postgresql:// or postgres:// URL opens that PostgreSQL database\n"
      "instead. One object may be shared by threads: calls release the interpreter\n"
      "lock and the engine serialises what must be. Close it with close() or a\n"
      "`with` block; afterwards its calls raise ClosedError.";
  g_type.tp_methods = g_methods;
  // tp_new is set but tp_init is not, so all checking of db_path happens in nerivo_new.
  g_type.tp_new = nerivo_new;
  if (PyType_Ready(&g_type) < 0) return nullptr;
  return &g_type;
}

}  // namespace nerivo::binding
